#pragma once
// A test fixture with the fake package server: started for each test, it
// knows the client "client-7" by the public key of a pair made once for the
// suite, and config_ points at it with that client's private key.

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "fakes/fake_package_server.h"
#include "package/testing/keys.h"
#include "util/testing/temp_dir.h"

namespace validator::package::testing {

class FakePackageServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new validator::testing::TempDir();
    ASSERT_TRUE(MakeRsaKeyPair(keys_->path(), "client"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    fakes::FakePackageServerOptions options;
    options.clientId = "client-7";
    options.publicKeyPem = validator::testing::ReadFile(*keys_ / "client.pub.pem");
    server_ = std::make_unique<fakes::FakePackageServer>(options);
    ASSERT_FALSE(server_->Start());
    config_.DropwellURL = server_->BaseUrl();
    config_.DropwellAPIClientID = "client-7";
    config_.DropwellAPIClientPrivateKeyFile = *keys_ / "client.pem";
  }

  static inline validator::testing::TempDir* keys_ = nullptr;
  std::unique_ptr<fakes::FakePackageServer> server_;
  config::Config config_;
};

}  // namespace validator::package::testing
