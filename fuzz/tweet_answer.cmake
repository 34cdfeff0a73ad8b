# The Twitter back end's reading of the answer to a posted tweet: any bytes as an answer body.
quv_fuzz(fuzz_tweet_answer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tweet_answer.cc
  DEPS quv_storage quv_netctl_info_absent)
set_target_properties(fuzz_tweet_answer PROPERTIES OUTPUT_NAME tweet_answer)
