// The update-list reader: a handler of the low-level SAX parser that reads the part of the list
// that belongs to the console's region into the four records (update_list_records.h), as the
// list arrives, in pieces split anywhere.
//
//   <update_data_list>
//     <region id="us">                                   the first region of the console's id
//       <force_update>
//         <system level0_system_version=".." level1_system_version="..">
//           <product_requirement id=".." level1_system_version=".." level2_system_version=".."/>
//         </system>
//         <system_ex id=".." level1_system_version=".." level2_system_version=".."/>
//       </force_update>
//       <system_dak version=".." label="..">             label optional
//         <update_data update_type="full">               first child; "full" or "patch"
//           <image size="..">URL</image>                 size optional (0: ask the server)
//         </update_data>
//       </system_dak>
//       <system_ex_dak id=".." version=".." label=".."> update_data and image as above
//       <recovery_dak type="..">                          type optional
//         <preinst_dak version=".."/> <system_dak version=".." label=".."/>
//         <system_ex_dak id=".." version=".." label=".."/> <image size="..">URL</image>
//       </recovery_dak>
//
// The SAX parser keeps at most 8 KiB of markup at a time (the names and values of one start tag,
// one reference's name, the open elements' names) and at most 128 attributes of a tag: a list
// that needs more ends the parse with the parser's size limit (quv::zQle::kResultSizeLimit), so
// a list from the network takes a bounded share of the XML core's memory, whose allocator the
// transfer service may have installed.
//
// Names are compared byte for byte. The reader keeps a state number (0 outside the list to 12 in
// the recovery image); a document of another shape records an error in the processor and stops
// the parse, whose code is then the SAX parser's 0x800085D1 (handler stopped it) while
// GetResult gives the reader's own. An image URL longer than 1,024 bytes that arrives through an
// unknown entity reference is recorded without stopping, and seen only through GetResult.
//
// Threads: none; one parser serves one check on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "xml/core/zqle_sax.h"

namespace quv::Updater::Checker {

class SystemDak;
class SystemExDak;
class RecoveryDak;
class ForceUpdate;

class UpdateListProcessor : public quv::zQle::SAX::DocumentHandler {
 public:
  UpdateListProcessor() = default;
  ~UpdateListProcessor() override = default;
  UpdateListProcessor(const UpdateListProcessor&) = delete;
  UpdateListProcessor& operator=(const UpdateListProcessor&) = delete;

  // Keeps the records, reads the console's region id and starts in state 0. 0.
  int Initialize(SystemDak* systemDak, SystemExDak* systemExDak, RecoveryDak* recoveryDak,
                 ForceUpdate* forceUpdate);
  int Finalize() { return 0; }
  int GetResult() const { return m_result; }

  int startDocument(void*) override { return 0; }
  int startElement(void* user, const char* name, int length,
                   quv::zQle::AttributeList& attrs) override;
  int characters(void* user, const char* text, int length) override;
  int endElement(void* user, const char* name, int length) override;
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int, const char*, int) override { return 0; }
  // An unknown entity's name is taken as text; a failure there does not stop the parse.
  int entityData(void* user, int kind, const char* text, int length) override;
  void fatalError(void*, int) override {}
  using quv::zQle::SAX::DocumentHandler::characters;

  int state() const { return m_state; }

 private:
  // Records the code; 1, which stops the parse.
  int setError(int32_t code);
  int startInRegion(std::string_view name, quv::zQle::AttributeList& attrs);
  int startInRecovery(std::string_view name, quv::zQle::AttributeList& attrs);
  // The pending update type from update_type.
  int readUpdateType(quv::zQle::AttributeList& attrs, int32_t* type);
  // A new image: its text is collected from here.
  void startImage(quv::zQle::AttributeList& attrs, bool* collecting, std::string* url,
                  uint64_t* size);

  int32_t m_result = 0;
  SystemDak* m_systemDak = nullptr;
  SystemExDak* m_systemExDak = nullptr;
  RecoveryDak* m_recoveryDak = nullptr;
  ForceUpdate* m_forceUpdate = nullptr;
  std::string m_region;
  bool m_isRegionFound = false;
  int32_t m_state = 0;
  int32_t m_systemUpdateType = 0;
  int32_t m_systemExUpdateType = 0;
  bool m_hasForeignElement = false;
  bool m_isSystemImage = false;
  bool m_isSystemExImage = false;
  bool m_isRecoveryImage = false;
  uint64_t m_systemImageSize = 0;
  uint64_t m_systemExImageSize = 0;
  uint64_t m_recoveryImageSize = 0;
  std::string m_systemImageUrl;
  std::string m_systemExImageUrl;
  std::string m_recoveryImageUrl;
};

class UpdateListParser {
 public:
  UpdateListParser() = default;
  virtual ~UpdateListParser();
  UpdateListParser(const UpdateListParser&) = delete;
  UpdateListParser& operator=(const UpdateListParser&) = delete;

  // A SAX parser (entities resolved, white space between elements skipped, markup bounded as
  // above) with a processor over the four records. kUpdErrParserInitialized when set up
  // already, kUpdErrNoMemory, or the SAX parser's code.
  int Initialize(SystemDak* systemDak, SystemExDak* systemExDak, RecoveryDak* recoveryDak,
                 ForceUpdate* forceUpdate);
  // The next piece; last marks the end of the list. 0 (also while more is needed) or the SAX
  // parser's negative code.
  int Parser(const void* data, uint64_t length, bool last);
  // What the processor recorded (0 when nothing), kUpdErrNoProcessor without one.
  int GetResult() const;
  // GetResult, then both are destroyed. Safe after a set-up that failed half-way.
  int Finalize();

 private:
  quv::zQle::SAX::Parser* m_parser = nullptr;
  UpdateListProcessor* m_updateListProcessor = nullptr;
};

}  // namespace quv::Updater::Checker
