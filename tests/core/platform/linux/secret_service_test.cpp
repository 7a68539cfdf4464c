// The Linux credential store against a real Secret Service, when one answers on the
// session bus (tests/core/platform/linux/with-keyring.sh starts a private one), and its behaviour
// without any session bus.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/credentials.hpp"
#include "state/keystore.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using platform::CredErrorKind;
using testing::TempDir;

platform::CredentialStore& real_store() {
  platform::set_default_credential_store(nullptr);
  return platform::default_credential_store();
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecretService, WithoutASessionBusFailsFast) {
  // No bus address, no runtime folder with a bus socket, no display to start one on.
  TempDir runtime;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  platform::set_default_credential_store(nullptr);

  const auto start = std::chrono::steady_clock::now();
  auto& store = platform::default_credential_store();
  auto set = store.set_password("corvane-connect-test", "api-key", "secret");
  EXPECT_FALSE(set);
  auto got = store.get_password("corvane-connect-test", "api-key");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind, CredErrorKind::no_entry);
  EXPECT_FALSE(store.delete_credential("corvane-connect-test", "api-key"));

  // The key store falls back to its file.
  TempDir data;
  auto stored = store_api_key(data.path(), "sk-file");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, StoredIn::file);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Generous: a hang would be the bus time-out of 25 s per call.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  platform::set_default_credential_store(nullptr);
}

// Runs only where a Secret Service answers; the service and user are those of the
// program, so the test clears them first and last.
class RealSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CORVANE_TEST_KEYRING"))
      GTEST_SKIP() << "no private keyring (run through tests/core/platform/linux/with-keyring.sh)";
    store_ = &real_store();
    (void)store_->delete_credential(kCredentialService, kCredentialUser);
  }
  void TearDown() override {
    if (store_) (void)store_->delete_credential(kCredentialService, kCredentialUser);
    platform::set_default_credential_store(nullptr);
  }
  platform::CredentialStore* store_ = nullptr;
  TempDir dir_;
};

TEST_F(RealSecretService, StoreReadBackAndDelete) {
  auto none = store_->get_password(kCredentialService, kCredentialUser);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CredErrorKind::no_entry);

  const std::string key = "sk-\xd8\xb3-key";
  testing::write_file(dir_ / "api-key", "old");
  auto stored = store_api_key(dir_.path(), key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, StoredIn::keychain);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "api-key"));
  auto loaded = load_api_key(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, key);
  EXPECT_EQ(loaded->stored_in, StoredIn::keychain);

  // Storing again replaces the one item.
  ASSERT_TRUE(store_->set_password(kCredentialService, kCredentialUser, "sk-2"));
  auto got = store_->get_password(kCredentialService, kCredentialUser);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "sk-2");

  ASSERT_TRUE(store_->delete_credential(kCredentialService, kCredentialUser));
  auto gone = store_->delete_credential(kCredentialService, kCredentialUser);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CredErrorKind::no_entry);
  delete_api_key(dir_.path());  // nothing left: quiet
}

}  // namespace
}  // namespace corvane
