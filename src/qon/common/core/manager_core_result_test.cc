// The account records' layout and the result classes' getters and accessors over every type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/quv_qon_manager_memory.h"

namespace {

// Fills a text field of `size` bytes with `chars` characters and its terminator.
template <size_t N>
void FillText(char (&text)[N], size_t chars, char c) {
  // The array needs room for chars plus one, since the terminator goes at text[chars].
  std::memset(text, c, chars);
  text[chars] = '\0';
}

TEST(AccountRecords, LongestTextsStayWholeBesideTheirTicks) {
  QuvQonSsoToken sso;
  // Filling with 0xEE first gives padding and reserved bytes a known value. The memcmp below can
  // then prove that the getter copies the whole record and not just its fields.
  std::memset(&sso, 0xEE, sizeof sso);
  FillText(sso.token, 1024, 's');
  sso.expiry = 0x1122334455667788u;
  QuvQonAccessToken access;
  FillText(access.token, 255, 'a');
  access.expiry = 42;
  QuvQonIdToken id;
  FillText(id.token, 1536, 'i');
  id.expiry = 43;
  QuvQonAuthorizationCode code;
  FillText(code.code, 128, 'c');

  // A login-request result holds all four records, so one object covers every getter.
  QuvQonManagerCoreResultLoginRequest result;
  *result.SsoToken() = sso;
  *result.AccessToken() = access;
  *result.IdToken() = id;
  *result.AuthCode() = code;
  QuvQonSsoToken sso2 = {};
  QuvQonAccessToken access2 = {};
  QuvQonIdToken id2 = {};
  QuvQonAuthorizationCode code2 = {};
  result.GetSsoToken(&sso2);
  result.GeAccessToken(&access2);
  result.GetIdToken(&id2);
  result.GetAuthCode(&code2);
  EXPECT_EQ(std::memcmp(&sso2, &sso, sizeof sso), 0) << "copied whole, reserved bytes too";
  EXPECT_EQ(std::strlen(sso2.token), 1024u);
  EXPECT_EQ(std::strlen(access2.token), 255u);
  EXPECT_EQ(std::strlen(id2.token), 1536u);
  EXPECT_EQ(std::strlen(code2.code), 128u);
  // The ticks at their offsets, in the machine's byte order.
  uint64_t tick = 0;
  // Reads the eight bytes at the offset the layout fixes for each expiry. A change in text size or
  // alignment shows up here even when the getters still agree with each other.
  std::memcpy(&tick, reinterpret_cast<const char*>(&sso2) + 1032, 8);
  EXPECT_EQ(tick, 0x1122334455667788u);
  std::memcpy(&tick, reinterpret_cast<const char*>(&access2) + 256, 8);
  EXPECT_EQ(tick, 42u);
  std::memcpy(&tick, reinterpret_cast<const char*>(&id2) + 1544, 8);
  EXPECT_EQ(tick, 43u);
}

TEST(AccountRecords, AccountInfoFieldsAndPartialCopies) {
  QuvQonManagerCoreResultBind result;
  QuvQonFixedAccountInfo& f = *result.FixedAccountInfo();
  f.accountId = 77;
  std::memcpy(f.id.handle.data, "alice", 5);
  std::memcpy(f.countryCode, "jp", 2);
  f.birthYear = 1990;
  f.birthMonth = 5;
  f.birthDay = 17;
  *result.ParentalControlInfo() = {1, 0, 1};
  // Raw offsets tie the name, the country code and the birth year to fixed places in the record.
  // The test fails if the record's layout moves.
  const char* raw = reinterpret_cast<const char*>(&f);
  EXPECT_EQ(std::string(raw + 73, 5), "alice");
  EXPECT_EQ(std::string(raw + 109, 2), "jp");
  uint16_t year = 0;
  std::memcpy(&year, raw + 114, 2);
  EXPECT_EQ(year, 1990);

  // Only the parental output given: three bytes copied, the others untouched.
  QuvQonFixedAccountInfo fixed;
  // Filled with 0x5A so that the memcmp proves the copy overwrites every byte of the fixed record.
  std::memset(&fixed, 0x5A, sizeof fixed);
  QuvQonParentalControlInfo parental = {};
  // The null fixed and variable outputs are skipped; only the parental record is written.
  result.GetAccountInfo(nullptr, nullptr, &parental);
  EXPECT_EQ(parental.storeContent, 1);
  EXPECT_EQ(parental.chat, 0);
  EXPECT_EQ(parental.ugc, 1);
  result.GetAccountInfo(&fixed, nullptr, nullptr);
  EXPECT_EQ(std::memcmp(&fixed, &f, sizeof f), 0);
}

// Which records each type holds: S sso, A access, I id, F the account records, C the code.
struct TypeCase {
  // The kind the class's constructor must store in m_type.
  QuvQonManagerCoreResultType type;
  // Letters of the records the class holds, using the key above; an empty string means none.
  const char* holds;
  // Builds one instance of the class on the given allocator.
  QuvQonManagerCoreResult* (*make)(QuvQonAllocator&);
};

// Placement new on the given allocator, so each object comes from the same default heap that
// NewResult uses.
template <class T>
QuvQonManagerCoreResult* Make(QuvQonAllocator& allocator) {
  return new (allocator) T();
}

TEST(ResultClasses, GettersAndAccessorsOverEveryType) {
  // The default heap is created here and destroyed at the end. Its in-use figure can then show
  // whether deleting results gives every block back.
  ASSERT_EQ(_quvQonManagerCreateMemoryFromKernel(kQuvQonManagerMemTypeDefault,
                                                 kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            0);
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  ASSERT_NE(allocator, nullptr);
  auto* config = static_cast<QuvQonManagerMemoryConfig*>(allocator->user);
  const TypeCase cases[] = {
      {kQuvQonResultBind, "SAIF", Make<QuvQonManagerCoreResultBind>},
      {kQuvQonResultUpdateAccessToken, "AIF", Make<QuvQonManagerCoreResultUpdateAccessToken>},
      {kQuvQonResultUpdateAccessTokenAndTicket, "AIF",
       Make<QuvQonManagerCoreResultUpdateAccessTokenAndTicket>},
      {kQuvQonResultUpdateTicket, "", Make<QuvQonManagerCoreResultUpdateTicket>},
      {kQuvQonResultValidateCredential, "SAIF", Make<QuvQonManagerCoreResultValidateCredential>},
      {kQuvQonResultValidateQrCodeSession, "SAIF",
       Make<QuvQonManagerCoreResultValidateQrCodeSession>},
      {kQuvQonResultCheckSignin, "AIF", Make<QuvQonManagerCoreResultCheckSignin>},
      {kQuvQonResultGetAuthorizationCode, "C", Make<QuvQonManagerCoreResultGetAuthorizationCode>},
      {kQuvQonResultGetAuthorizationCodeRedirect, "",
       Make<QuvQonManagerCoreResultGetAuthorizationCodeRedirect>},
      {kQuvQonResultGetAppAccessToken, "AI", Make<QuvQonManagerCoreResultGetAppAccessToken>},
      {kQuvQonResultGetGildMemberType, "", Make<QuvQonManagerCoreResultGetGildMemberType>},
      {kQuvQonResultCheckGild, "", Make<QuvQonManagerCoreResultCheckGild>},
      {kQuvQonResultGetTitleToken, "", Make<QuvQonManagerCoreResultGetTitleToken>},
      {kQuvQonResultCheckSystemUpdate, "", Make<QuvQonManagerCoreResultCheckSystemUpdate>},
      {kQuvQonResultCheckTitlePatch, "", Make<QuvQonManagerCoreResultCheckTitlePatch>},
      {kQuvQonResultPfAuth, "", Make<QuvQonManagerCoreResultPfAuth>},
      {kQuvQonResultLoginRequest, "SAIFC", Make<QuvQonManagerCoreResultLoginRequest>},
  };
  // For each type, the test checks the kind and a cleared server-error flag. It then checks that
  // each accessor is non-null exactly when the holds string names its record.
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(int(c.type));
    QuvQonManagerCoreResult* r = c.make(*allocator);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_type, c.type);
    EXPECT_EQ(r->m_serverError.errorFlag, 0);
    std::string holds = c.holds;
    auto has = [&](char k) { return holds.find(k) != std::string::npos; };
    EXPECT_EQ(r->SsoToken() != nullptr, has('S'));
    EXPECT_EQ(r->AccessToken() != nullptr, has('A'));
    EXPECT_EQ(r->IdToken() != nullptr, has('I'));
    EXPECT_EQ(r->FixedAccountInfo() != nullptr, has('F'));
    EXPECT_EQ(r->VariableAccountInfo() != nullptr, has('F'));
    EXPECT_EQ(r->ParentalControlInfo() != nullptr, has('F'));
    EXPECT_EQ(r->AuthCode() != nullptr, has('C'));

    // Each held record written through its accessor comes back through its getter; a getter of
    // a record the class lacks leaves the caller's record as it was.
    if (has('S')) std::strcpy(r->SsoToken()->token, "sso");
    if (has('A')) std::strcpy(r->AccessToken()->token, "acc");
    if (has('I')) std::strcpy(r->IdToken()->token, "idt");
    if (has('F')) r->VariableAccountInfo()->age = 33;
    if (has('C')) std::strcpy(r->AuthCode()->code, "cod");
    // Each output starts as "old", and the variable record starts with age 0. A getter that does
    // nothing is then told apart from one that copies.
    QuvQonSsoToken sso;
    std::strcpy(sso.token, "old");
    QuvQonAccessToken access;
    std::strcpy(access.token, "old");
    QuvQonIdToken id;
    std::strcpy(id.token, "old");
    QuvQonVariableAccountInfo variable = {};
    QuvQonAuthorizationCode code;
    std::strcpy(code.code, "old");
    r->GetSsoToken(&sso);
    r->GeAccessToken(&access);
    r->GetIdToken(&id);
    r->GetAccountInfo(nullptr, &variable, nullptr);
    r->GetAuthCode(&code);
    EXPECT_STREQ(sso.token, has('S') ? "sso" : "old");
    EXPECT_STREQ(access.token, has('A') ? "acc" : "old");
    EXPECT_STREQ(id.token, has('I') ? "idt" : "old");
    EXPECT_EQ(variable.age, has('F') ? 33 : 0);
    EXPECT_STREQ(code.code, has('C') ? "cod" : "old");
    // Null outputs copy nothing.
    r->GetSsoToken(nullptr);
    r->GeAccessToken(nullptr);
    r->GetIdToken(nullptr);
    r->GetAccountInfo(nullptr, nullptr, nullptr);
    r->GetAuthCode(nullptr);
    // Goes through QuvQonManagerCoreResult::operator delete, which wipes the object before freeing
    // it.
    delete r;
  }

  // The redirect block goes with its result; an unset one frees only the object.
  QuvQonHeapStat before = {};
  // The in-use figure before and after shows that the redirect block and both objects were given
  // back.
  ASSERT_EQ(quvQonHeapGetStat(&config->heap, &before), 0);
  auto* redirect = new (*allocator) QuvQonManagerCoreResultGetAuthorizationCodeRedirect();
  ASSERT_NE(redirect, nullptr);
  // The size recorded here is the count the destructor wipes, so it must match the allocation
  // below.
  redirect->m_redirectSize = 64;
  redirect->m_redirect =
      static_cast<char*>(_quvQonManagerMallocImpl(kQuvQonManagerMemTypeDefault, 64));
  ASSERT_NE(redirect->m_redirect, nullptr);
  delete redirect;
  // A result with no redirect block: the destructor skips the free, and only the object goes.
  delete new (*allocator) QuvQonManagerCoreResultGetAuthorizationCodeRedirect();
  QuvQonHeapStat after = {};
  ASSERT_EQ(quvQonHeapGetStat(&config->heap, &after), 0);
  EXPECT_EQ(after.inUse, before.inUse);
  EXPECT_EQ(_quvQonManagerDestroyMemory(kQuvQonManagerMemTypeDefault), 0);
}

// An allocator that looks through every block it takes back for the texts a test put in results.
struct ScanningAllocator {
  // Records each block's size so that Free can read the whole block before releasing it.
  static void* Malloc(uint32_t size, void* user) {
    void* block = std::malloc(size);
    if (block != nullptr) static_cast<ScanningAllocator*>(user)->sizes[block] = size;
    return block;
  }
  // Runs when a deleted result's block comes back, after operator delete has wiped it. Any secret
  // text found here means the wipe missed it. The at call throws for a block that did not come
  // from Malloc.
  static void Free(void* block, void* user) {
    auto* self = static_cast<ScanningAllocator*>(user);
    const std::string bytes(static_cast<const char*>(block), self->sizes.at(block));
    for (const std::string& text : self->texts)
      if (bytes.find(text) != std::string::npos) self->found.push_back(text);
    self->sizes.erase(block);
    std::free(block);
  }
  // Malloc and Free, with this object as the user pointer passed back to both; the second entry is
  // left null.
  QuvQonAllocator record{&Malloc, nullptr, &Free, this};
  std::map<void*, size_t> sizes;
  std::vector<std::string> texts = {"SSO-SECRET", "ACCESS-SECRET", "ID-SECRET", "CODE-SECRET",
                                    "TICKET-SECRET"};
  std::vector<std::string> found;
};

// No token, code or ticket stays in the memory a deleted result gives back, whatever its class.
TEST(ManagerCoreResults, DeletedResultsLeaveNoSecretInTheirMemory) {
  ScanningAllocator heap;
  auto fill = [](QuvQonManagerCoreResult* r) {
    if (QuvQonSsoToken* t = r->SsoToken()) std::strcpy(t->token, "SSO-SECRET");
    if (QuvQonAccessToken* t = r->AccessToken()) std::strcpy(t->token, "ACCESS-SECRET");
    if (QuvQonIdToken* t = r->IdToken()) std::strcpy(t->token, "ID-SECRET");
    if (QuvQonAuthorizationCode* c = r->AuthCode()) std::strcpy(c->code, "CODE-SECRET");
    return r;
  };
  // The ticket has no accessor, so its text is copied in by hand; fill adds the tokens each class
  // exposes.
  auto* ticket = new (heap.record) QuvQonManagerCoreResultUpdateAccessTokenAndTicket();
  std::memcpy(ticket->m_ticket.data, "TICKET-SECRET", 13);
  auto* onlyTicket = new (heap.record) QuvQonManagerCoreResultUpdateTicket();
  std::memcpy(onlyTicket->m_ticket.data, "TICKET-SECRET", 13);
  std::vector<QuvQonManagerCoreResult*> results = {
      fill(new (heap.record) QuvQonManagerCoreResultLoginRequest()),
      fill(new (heap.record) QuvQonManagerCoreResultBind()),
      fill(new (heap.record) QuvQonManagerCoreResultGetAppAccessToken()),
      fill(new (heap.record) QuvQonManagerCoreResultGetAuthorizationCode()),
      fill(ticket),
      onlyTicket};
  // One block per result confirms that each object came from this allocator before the deletes.
  ASSERT_EQ(heap.sizes.size(), results.size());
  for (QuvQonManagerCoreResult* r : results) delete r;
  // An empty size map means every block went back through Free.
  EXPECT_TRUE(heap.sizes.empty());
  EXPECT_TRUE(heap.found.empty()) << heap.found.size() << " texts left, first " << heap.found[0];
}

}  // namespace
