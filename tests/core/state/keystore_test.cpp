/*
 * Tests the API-key storage: store_api_key tries the credential store first and falls back to an
 * "api-key" file in the data folder, load_api_key reads the key back at start-up, and
 * delete_api_key clears both places. The fixture installs an in-memory store as the process
 * default before each test and removes it after, and gives each test its own temporary data
 * folder. Knobs on MemoryCredentialStore (fail_set, fail_get, fail_delete, answer_instead) force
 * one step of the write-then-verify path to go wrong. The tests then check both the result the
 * functions report and what is left in the store and the file.
 */
#include "state/keystore.hpp"

#include <gtest/gtest.h>

#include "platform/memory_credentials.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using platform::CredErrorKind;
using platform::MemoryCredentialStore;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class KeyStore : public ::testing::Test {
 protected:
  // SetUp runs before each TEST_F body and TearDown after it, so a store installed by one test is
  // never still the default in the next.
  void SetUp() override { platform::set_default_credential_store(store_); }
  void TearDown() override { platform::set_default_credential_store(nullptr); }

  // gtest builds a new fixture object per test, so each test starts with an empty store; the
  // looping tests also replace it per case, because knobs set on one case's store would otherwise
  // stay set for the next.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  TempDir dir_;
};

// The stale file is written first, so the test shows that a successful store write also removes an
// old key file and that loading then names the store as the source.
TEST_F(KeyStore, WorkingStoreKeepsNoKeyFile) {
  write_file(dir_ / "api-key", "old key");
  auto r = store_api_key(dir_.path(), "sk-new");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, StoredIn::keychain);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "api-key"));
  auto loaded = load_api_key(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, "sk-new");
  EXPECT_EQ(loaded->stored_in, StoredIn::keychain);
}

// Each case breaks a different step: the write itself, the read-back, or the read-back's value.
// Every one must still succeed, report StoredIn::file and leave exactly "sk-file" in the file.
TEST_F(KeyStore, FallsBackToTheKeyFile) {
  struct Case {
    const char* name;
    std::function<void(MemoryCredentialStore&)> setup;
  } cases[] = {
      {"write refused", [](auto& s) { s.fail_set = CredErrorKind::platform_failure; }},
      {"read-back fails", [](auto& s) { s.fail_get = CredErrorKind::bad_encoding; }},
      {"read-back finds nothing", [](auto& s) { s.fail_get = CredErrorKind::no_entry; }},
      {"read-back differs", [](auto& s) { s.answer_instead = "other"; }},
      {"too long", [](auto& s) { s.fail_set = CredErrorKind::too_long; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store is installed as the default, not just assigned to store_, so store_api_key
    // sees this case's knobs.
    store_ = std::make_shared<MemoryCredentialStore>();
    platform::set_default_credential_store(store_);
    c.setup(*store_);
    auto r = store_api_key(dir_.path(), "sk-file");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, StoredIn::file);
    EXPECT_EQ(read_file(dir_ / "api-key"), "sk-file");
  }
#ifndef _WIN32
  // Checked once, on the file left by the last case; masking with perms::mask drops the type bits,
  // so only owner read and write (0600) may remain.
  EXPECT_EQ(std::filesystem::status(dir_ / "api-key").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// A re-link whose key does not make it into the store: the next start must use
// the new key from the file, not the earlier link's key left in the store.
TEST_F(KeyStore, RelinkThatFallsBackToTheFileLeavesNoOldKeyInTheStore) {
  struct Case {
    const char* name;
    std::function<void(MemoryCredentialStore&)> setup;
  } cases[] = {
      {"write refused", [](auto& s) { s.fail_set = CredErrorKind::platform_failure; }},
      {"read-back differs", [](auto& s) { s.answer_instead = "sk-old"; }},
      {"too long", [](auto& s) { s.fail_set = CredErrorKind::too_long; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemoryCredentialStore>();
    platform::set_default_credential_store(store_);
    // The first link must land in the store, so an old key exists that the failed re-link has to
    // clear out.
    ASSERT_EQ(store_api_key(dir_.path(), "sk-old").value(), StoredIn::keychain);
    c.setup(*store_);
    ASSERT_EQ(store_api_key(dir_.path(), "sk-new").value(), StoredIn::file);
    // answer_instead would otherwise stand in for the real contents, so it is reset before asking
    // the store what it really holds.
    store_->answer_instead.reset();
    // The service and account pair "corvane-connect" / "api-key" is the entry the test expects
    // store_api_key to use.
    EXPECT_FALSE(store_->has("corvane-connect", "api-key"));
    auto loaded = load_api_key(dir_.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->key, "sk-new");
    EXPECT_EQ(loaded->stored_in, StoredIn::file);
  }

  // A store that can delete nothing either: the new key still goes to the file.
  store_ = std::make_shared<MemoryCredentialStore>();
  platform::set_default_credential_store(store_);
  // Both the write and the delete fail here; the fallback must still succeed, so a failed delete
  // is not reported as an error.
  store_->fail_set = CredErrorKind::platform_failure;
  store_->fail_delete = CredErrorKind::no_storage_access;
  ASSERT_EQ(store_api_key(dir_.path(), "sk-newer").value(), StoredIn::file);
  EXPECT_EQ(read_file(dir_ / "api-key"), "sk-newer");
}

#ifndef _WIN32
// The "data" folder does not exist yet; falling back to the file must create it with owner_all
// (0700) and nothing for group or others.
TEST_F(KeyStore, NewDataFolderForTheKeyFileIsPrivate) {
  store_->fail_set = CredErrorKind::platform_failure;
  ASSERT_TRUE(store_api_key(dir_ / "data", "sk"));
  EXPECT_EQ(std::filesystem::status(dir_ / "data").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);
}
#endif

// A plain file named "blocker" stands where the data folder should be, so the key file cannot be
// created under it; with the store also refusing, the result is an io error.
TEST_F(KeyStore, KeyFileWriteFailureIsTheError) {
  store_->fail_set = CredErrorKind::platform_failure;
  write_file(dir_ / "blocker", "");
  auto r = store_api_key(dir_ / "blocker", "sk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::io);
}

// The store stays empty, so any key found must come from the file. File keys are trimmed at both
// ends ("  sk-2  " gives "sk-2"), while a file that is blank after trimming, or not valid UTF-8,
// yields no key.
TEST_F(KeyStore, StartUpLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<CredErrorKind> store_error;
    std::optional<std::string> expected;
  } cases[] = {
      {"line end trimmed", "sk-1\r\n", std::nullopt, "sk-1"},
      {"spaces trimmed", "  sk-2  ", std::nullopt, "sk-2"},
      {"blank file", " \n\t", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt, std::nullopt},
      {"store fails, file read", "sk-3", CredErrorKind::bad_encoding, "sk-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting this to nullopt turns the failure off; a store read error is not fatal, as the last
    // case still gets "sk-3" from the file.
    store_->fail_get = c.store_error;
    // Removing the file first keeps one case's file from leaking into the next, above all into "no
    // file".
    std::filesystem::remove(dir_ / "api-key");
    if (c.file) write_file(dir_ / "api-key", *c.file);
    auto loaded = load_api_key(dir_.path());
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->key, *c.expected);
      EXPECT_EQ(loaded->stored_in, StoredIn::file);
    }
  }
}

// The store's entry wins over the file, and unlike a file key it is returned untrimmed.
TEST_F(KeyStore, StoreWinsOverTheFile) {
  ASSERT_TRUE(store_->set_password("corvane-connect", "api-key", " spaced "));
  write_file(dir_ / "api-key", "file key");
  auto loaded = load_api_key(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, " spaced ");  // the store's key is not trimmed
  EXPECT_EQ(loaded->stored_in, StoredIn::keychain);
}

// delete_api_key returns nothing to check; its effect is read from the store and the file. The
// second call has nothing to remove and a failing delete, and must still not disturb the store.
TEST_F(KeyStore, DeleteRemovesBothAndIgnoresFailures) {
  ASSERT_TRUE(store_->set_password("corvane-connect", "api-key", "k"));
  write_file(dir_ / "api-key", "k");
  delete_api_key(dir_.path());
  EXPECT_FALSE(store_->has("corvane-connect", "api-key"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "api-key"));
  // Nothing there, and a store that fails: still quiet.
  store_->fail_delete = CredErrorKind::platform_failure;
  delete_api_key(dir_.path());
  // The outer check is that the read itself succeeded; the inner empty value means no key was
  // found.
  auto r = read_api_key();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace corvane
