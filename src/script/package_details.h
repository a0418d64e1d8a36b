/*
 * Describes a package as nested plain records, each with a Fields() table that ties a member to a
 * name and to its JSON key. DecodePackageDetails() hands the outermost type to the generic JSON
 * decoder and then compares the outcome with a default-built record to refuse answers that are no
 * package. GetPackageDetailsLocal() sends the built-in sample through the same decoding. Member
 * types, default values and equality are therefore part of the decoding rules, not just storage.
 */
#pragma once
// The description of one package on the package server, as its JSON answer
// gives it and as scripts see it through pkg_env().

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/fields.h"
#include "util/result.h"

namespace validator::script {

// One entry of a sender's UserProfileDataAttributes. The built-in sample has an empty list there,
// so it does not exercise this type.
struct ProfileAttribute {
  std::string Name;
  bool Required = false;
  bool Enabled = false;
  std::string SamlFieldName;
  std::string SamlConfigID;
  std::string Type;
  // A JSON number here, whereas the ID members of the sender, recipient and package are strings.
  int64_t UserProfileFieldID = 0;
  std::string Value;

  bool operator==(const ProfileAttribute&) const = default;

  // A tuple and not an array, because each Field has its own member type. A new member needs an
  // entry here as well as its declaration, or the decoder has no key to fill it from.
  static constexpr auto Fields() {
    using fields::Field;
    using R = ProfileAttribute;
    return std::tuple{
        Field{"Name", &R::Name, "name"},
        Field{"Required", &R::Required, "required"},
        Field{"Enabled", &R::Enabled, "enabled"},
        Field{"SamlFieldName", &R::SamlFieldName, "saml_field_name"},
        Field{"SamlConfigID", &R::SamlConfigID, "saml_config_id"},
        Field{"Type", &R::Type, "type"},
        Field{"UserProfileFieldID", &R::UserProfileFieldID, "user_profile_field_id"},
        Field{"Value", &R::Value, "value"},
    };
  }
};

struct PackageSender {
  std::string ID;
  // Kept as the server's text and not parsed. The sample writes this one with "+00:00" but the
  // package's times with "Z", so comparing such strings does not reliably compare times.
  std::string LastLoginTime;
  std::string Status;
  std::string Name;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  bool AccountActivated = false;
  std::string CanSendNormalPackages;  // a word such as "yes"
  std::string Role;
  std::string Type;
  std::vector<ProfileAttribute> UserProfileDataAttributes;

  bool operator==(const PackageSender&) const = default;

  // Keys without an entry are dropped: the sample's sender also has "locale", which does not reach
  // the record.
  static constexpr auto Fields() {
    using fields::Field;
    using R = PackageSender;
    return std::tuple{
        Field{"ID", &R::ID, "id"},
        Field{"LastLoginTime", &R::LastLoginTime, "last_login_time"},
        Field{"Status", &R::Status, "status"},
        Field{"Name", &R::Name, "name"},
        Field{"FirstName", &R::FirstName, "first_name"},
        Field{"LastName", &R::LastName, "last_name"},
        Field{"Email", &R::Email, "email"},
        Field{"AccountActivated", &R::AccountActivated, "account_activated"},
        Field{"CanSendNormalPackages", &R::CanSendNormalPackages, "can_send_normal_packages"},
        Field{"Role", &R::Role, "role"},
        Field{"Type", &R::Type, "type"},
        Field{"UserProfileDataAttributes", &R::UserProfileDataAttributes, "user_profile_data_attributes"},
    };
  }
};

// Shared by Recipients and PrivateRecipients. The per-recipient "download_count" of the sample has
// no member here and is dropped.
struct PackageRecipient {
  std::string RecipientType;
  std::string ID;
  std::string Name;
  std::string FirstName;
  std::string LastName;
  std::string Email;

  bool operator==(const PackageRecipient&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = PackageRecipient;
    return std::tuple{
        Field{"RecipientType", &R::RecipientType, "recipient_type"},
        Field{"ID", &R::ID, "id"},
        Field{"Name", &R::Name, "name"},
        Field{"FirstName", &R::FirstName, "first_name"},
        Field{"LastName", &R::LastName, "last_name"},
        Field{"Email", &R::Email, "email"},
    };
  }
};

// The outermost record, and the one DecodePackageDetails() returns. Sender is held by value, so it
// exists with default members even when the answer has none.
struct PackageDetails {
  std::string ID;
  std::string Title;
  std::string ReleasePolicy;
  std::string ReleaseDate;
  std::string State;
  int64_t TotalBytes = 0;
  int64_t TotalFiles = 0;
  std::string Message;
  std::string UploadStatus;
  std::string CreatedTime;
  PackageSender Sender;
  nlohmann::json Metadata;  // free-form, kept as decoded; null when absent
  std::string PackageUUID;
  std::vector<PackageRecipient> Recipients;
  std::vector<PackageRecipient> PrivateRecipients;
  std::string ExpirationPolicy;
  std::string ErrorDesc;
  // A word such as "yes" in the sample, unlike EarEnabled, which is a JSON boolean. Changing the
  // type of either would make the sample fail to decode, and GetPackageDetailsLocal() would then
  // return an empty record.
  std::string FilesOnServer;
  bool EarEnabled = false;
  std::string FileProcessingStatus;
  std::string FileProcessingMsg;

  // Decides what counts as a package: DecodePackageDetails() refuses a record equal to
  // PackageDetails{}. The comparison reaches into Sender, the recipient lists and Metadata, so a
  // new member type needs an operator== too, and a member left without an initializer would make
  // the check unreliable.
  bool operator==(const PackageDetails&) const = default;

  // The second string is the key in the answer, the first the name scripts use, as in
  // pkg_env().Title or p.Sender.FirstName. Keys inside Metadata are not mapped, so scripts read
  // Metadata.Signature just as the server spelled it. The sample's "state" is kept, while its
  // "status" and "updated_time" have no entry and are dropped.
  static constexpr auto Fields() {
    using fields::Field;
    using R = PackageDetails;
    return std::tuple{
        Field{"ID", &R::ID, "id"},
        Field{"Title", &R::Title, "title"},
        Field{"ReleasePolicy", &R::ReleasePolicy, "release_policy"},
        Field{"ReleaseDate", &R::ReleaseDate, "release_date"},
        Field{"State", &R::State, "state"},
        Field{"TotalBytes", &R::TotalBytes, "total_bytes"},
        Field{"TotalFiles", &R::TotalFiles, "total_files"},
        Field{"Message", &R::Message, "message"},
        Field{"UploadStatus", &R::UploadStatus, "upload_status"},
        Field{"CreatedTime", &R::CreatedTime, "created_time"},
        Field{"Sender", &R::Sender, "sender"},
        Field{"Metadata", &R::Metadata, "metadata"},
        Field{"PackageUUID", &R::PackageUUID, "package_uuid"},
        Field{"Recipients", &R::Recipients, "recipients"},
        Field{"PrivateRecipients", &R::PrivateRecipients, "private_recipients"},
        Field{"ExpirationPolicy", &R::ExpirationPolicy, "expiration_policy"},
        Field{"ErrorDesc", &R::ErrorDesc, "error_desc"},
        Field{"FilesOnServer", &R::FilesOnServer, "files_on_server"},
        Field{"EarEnabled", &R::EarEnabled, "ear_enabled"},
        Field{"FileProcessingStatus", &R::FileProcessingStatus, "file_processing_status"},
        Field{"FileProcessingMsg", &R::FileProcessingMsg, "file_processing_msg"},
    };
  }
};

// Decodes a package answer of the package server. Members it does not know are
// dropped; a member of the wrong JSON type fails the decoding, and so does an
// answer that is no object or has none of a package's members.
Result<PackageDetails> DecodePackageDetails(std::string_view json);

// The built-in sample package that pkg_env() returns in transfer-server mode.
// Reads no configuration and makes no request; every call gives an equal,
// independent record.
PackageDetails GetPackageDetailsLocal();

}  // namespace validator::script
