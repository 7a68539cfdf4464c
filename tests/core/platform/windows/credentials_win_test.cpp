// The Credential Manager record, written and read for real. The wine prefix of the
// test run is private, so these tests own the one target name and clear it before
// and after each test.

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credentials.hpp"
#include "state/keystore.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using platform::CredErrorKind;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The target name the store writes its record under for kCredentialService and kCredentialUser, as
// StoreWritesTheExactRecord checks; the tests read and write this name directly.
const wchar_t* const kTarget = L"api-key.corvane-connect";

// The result is ignored because a missing record is the usual case, so SetUp and TearDown can call
// this whatever the test left behind.
void delete_record() {
  ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
}

// Writes a record as another program would.
void write_record(std::vector<BYTE> blob, const wchar_t* user, const wchar_t* alias,
                  const wchar_t* comment, DWORD persist = CRED_PERSIST_LOCAL_MACHINE) {
  // CREDENTIALW holds non-const wide pointers, so the texts are copied into owned strings first; a
  // null argument still leaves its field null below, which lets tests tell an absent text from an
  // empty one.
  std::wstring target = kTarget, u = user ? user : L"", a = alias ? alias : L"",
               c = comment ? comment : L"";
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.Comment = comment ? c.data() : nullptr;
  cred.TargetAlias = alias ? a.data() : nullptr;
  cred.UserName = user ? u.data() : nullptr;
  cred.Persist = persist;
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  // An empty blob goes in as a null pointer with size zero.
  cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
  // The ASSERT returns only from write_record, so the calling test keeps running after a failed
  // write.
  ASSERT_TRUE(::CredWriteW(&cred, 0)) << ::GetLastError();
}

// An owned copy of the fields the tests compare, so the system buffer can be freed at once.
struct Record {
  DWORD flags, type, persist, attribute_count;
  std::wstring target, user, alias, comment;
  std::vector<BYTE> blob;
};

// The record as the system gives it back; nullopt when there is none.
std::optional<Record> read_record() {
  PCREDENTIALW cred = nullptr;
  // Any failure other than ERROR_NOT_FOUND is also reported to the test, but either way the caller
  // sees nullopt.
  if (!::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &cred)) {
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    return std::nullopt;
  }
  auto text = [](const wchar_t* t) { return t ? std::wstring(t) : std::wstring(); };
  Record r{cred->Flags,
           cred->Type,
           cred->Persist,
           cred->AttributeCount,
           text(cred->TargetName),
           text(cred->UserName),
           text(cred->TargetAlias),
           text(cred->Comment),
           {}};
  // The blob is copied before CredFree, because the system allocation owns the bytes.
  r.blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
  ::CredFree(cred);
  return r;
}

// Builds a blob the way the store encodes text, low byte first and with no terminator. For
// example, u"k" (0x006B) gives {0x6B, 0x00}.
std::vector<BYTE> utf16le(std::u16string_view units) {
  std::vector<BYTE> out;
  for (char16_t u : units) {
    out.push_back(static_cast<BYTE>(u & 0xFF));
    out.push_back(static_cast<BYTE>(u >> 8));
  }
  return out;
}

class CredentialRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_default_credential_store(nullptr);  // the real Credential Manager
    // The default store is reset first, so every test starts with no record and the real
    // Credential Manager behind it.
    delete_record();
  }
  void TearDown() override { delete_record(); }

  platform::CredentialStore& store() { return platform::default_credential_store(); }
  TempDir dir_;
};

TEST_F(CredentialRecord, StoreWritesTheExactRecord) {
  // Non-ASCII and a character outside the basic plane: four bytes per pair.
  const std::string key = "sk-\xc3\x9f-\xf0\x9f\x98\x80";
  write_file(dir_ / "api-key", "old key");
  auto stored = store_api_key(dir_.path(), key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, StoredIn::keychain);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "api-key"));

  // The old key file is gone, so the key moved into the record; the checks below then pin each
  // field the store sets.
  auto r = read_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(r->target, kTarget);
  EXPECT_EQ(r->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(r->flags, 0u);
  EXPECT_EQ(r->attribute_count, 0u);
  EXPECT_EQ(r->user, L"api-key");
  EXPECT_EQ(r->alias, L"");
  EXPECT_EQ(r->comment, L"");
  // The key is five single units plus one surrogate pair, which makes 7 UTF-16 units and 14 bytes.
  // The high surrogate's two bytes come before the low surrogate's.
  const std::vector<BYTE> expected = {'s', 0,   'k', 0,    '-',  0,    0xDF,
                                      0,   '-', 0,   0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(r->blob, expected);  // little-endian, no byte-order mark, no terminator

  auto loaded = load_api_key(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, key);
  EXPECT_EQ(loaded->stored_in, StoredIn::keychain);
}

TEST_F(CredentialRecord, SecretsRoundTripWhole) {
  const std::string cases[] = {
      "",                      // an empty blob
      std::string("a\0b", 3),  // a zero code unit is part of the text
      "  spaced  ",            // never trimmed
      std::string(1280, 'k'),  // the longest key the store takes
  };
  for (const auto& key : cases) {
    SCOPED_TRACE(key.size());
    // Each case overwrites the same record. The last case is 1280 units, which is 2560 bytes of
    // blob.
    ASSERT_TRUE(store().set_password(kCredentialService, kCredentialUser, key));
    auto got = store().get_password(kCredentialService, kCredentialUser);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, key);
  }
}

TEST_F(CredentialRecord, BadBlobIsBadEncodingAndTheKeyFileIsRead) {
  struct Case {
    const char* name;
    std::vector<BYTE> blob;
  } cases[] = {
      {"odd length", {'s', 0, 'k'}},
      {"lone high surrogate", {'s', 0, 0x3D, 0xD8}},
      {"lone low surrogate", {0x00, 0xDE, 'k', 0}},
  };
  // The trailing newline in the file is not part of the key that load_api_key returns at the end
  // of each case.
  write_file(dir_ / "api-key", "sk-from-file\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CredWriteW replaces the record the previous case left, so each case sees only its own blob.
    write_record(c.blob, L"api-key", nullptr, nullptr);
    auto got = store().get_password(kCredentialService, kCredentialUser);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredErrorKind::bad_encoding);
    // A record that cannot be decoded makes read_api_key fail, but load_api_key still falls back
    // to the key file.
    EXPECT_FALSE(read_api_key());
    auto loaded = load_api_key(dir_.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->key, "sk-from-file");
    EXPECT_EQ(loaded->stored_in, StoredIn::file);
  }
}

TEST_F(CredentialRecord, AnotherProgramsRecordKeepsItsNames) {
  write_record(utf16le(u"their secret"), L"someone@example", L"their alias", L"made elsewhere");
  // Storing over another program's record replaces only the blob and the persistence; its user
  // name, alias and comment stay as they were.
  ASSERT_TRUE(store_api_key(dir_.path(), "sk-ours"));
  auto r = read_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user, L"someone@example");
  EXPECT_EQ(r->alias, L"their alias");
  EXPECT_EQ(r->comment, L"made elsewhere");
  EXPECT_EQ(r->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(r->blob, utf16le(u"sk-ours"));

  // A record without these texts gives empty ones and keeps its missing user name.
  delete_record();
  // Here the user name is null, and set_password does not fill it in.
  write_record(utf16le(u"x"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(store().set_password(kCredentialService, kCredentialUser, "sk-2"));
  r = read_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user, L"");
  EXPECT_EQ(r->blob, utf16le(u"sk-2"));
}

TEST_F(CredentialRecord, TooLongKeyNeverReachesTheStore) {
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"1281 units", std::string(1281, 'k')},
      // 641 characters outside the basic plane are 1282 units.
      {"surrogate pairs",
       [] {
         std::string s;
         // Each character is 4 UTF-8 bytes and 2 UTF-16 units, so this is 2564 bytes and 1282
         // units. The limit counts units, not bytes or characters.
         for (int i = 0; i < 641; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = store().set_password(kCredentialService, kCredentialUser, c.key);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, CredErrorKind::too_long);
    EXPECT_FALSE(read_record());

    // store_api_key takes the file path for an over-long key, writes it unchanged, and still
    // creates no record.
    auto stored = store_api_key(dir_.path(), c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, StoredIn::file);
    EXPECT_EQ(read_file(dir_ / "api-key"), c.key);
    EXPECT_FALSE(read_record());
  }
}

TEST_F(CredentialRecord, DeleteAndMissingRecord) {
  auto gone = store().delete_credential(kCredentialService, kCredentialUser);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CredErrorKind::no_entry);
  // With nothing stored, read_api_key succeeds and holds an empty optional, while delete reports
  // no_entry.
  auto none = read_api_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  delete_api_key(dir_.path());  // nothing anywhere: quiet

  ASSERT_TRUE(store_api_key(dir_.path(), "sk-1"));
  ASSERT_TRUE(read_record());
  // delete_api_key removes the record that store_api_key made.
  delete_api_key(dir_.path());
  EXPECT_FALSE(read_record());
}

}  // namespace
}  // namespace corvane
