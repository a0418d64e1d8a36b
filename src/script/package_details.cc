#include "script/package_details.h"

#include "util/fields_json.h"

namespace validator::script {
namespace {

// A package as the package server describes it, with the members that the
// record does not keep (notifications, counters, storage) left in, so that the
// sample exercises the same decoding as a live answer.
constexpr std::string_view kSamplePackage = R"json({
  "id": "0",
  "title": "Test Package",
  "release_policy": "now",
  "release_date": "2024-01-18T16:46:52.000Z",
  "state": "transient_file_processing_needed",
  "status": "uploaded_for_file_processing",
  "total_bytes": 1000,
  "total_files": 1,
  "message": "",
  "upload_status": "completed",
  "created_time": "2024-01-18T16:46:52.000Z",
  "updated_time": "2024-01-18T16:47:03.000Z",
  "sender": {
    "id": "2",
    "last_login_time": "2024-01-18T16:05:25.000+00:00",
    "status": "active",
    "name": "admin@example.com",
    "first_name": "Admin",
    "last_name": "Admin",
    "email": "admin@example.com",
    "account_activated": true,
    "can_send_normal_packages": "yes",
    "role": "admin",
    "type": "local_user",
    "locale": "en",
    "user_profile_data_attributes": []
  },
  "metadata": {
    "The date": "12/12/1234",
    "Signature": "Hi"
  },
  "package_uuid": "00000000-0000-0000-0000-000000000000",
  "recipients": [
    {
      "recipient_type": "user",
      "id": "3",
      "name": "jane.doe@example.com",
      "first_name": "Jane",
      "last_name": "Doe",
      "email": "jane.doe@example.com",
      "download_count": 0
    },
    {
      "recipient_type": "user",
      "id": "2",
      "name": "admin@example.com",
      "first_name": "Admin",
      "last_name": "Admin",
      "email": "admin@example.com",
      "download_count": 0
    }
  ],
  "private_recipients": [],
  "notify_on_download": [],
  "notify_on_release": ["admin@example.com"],
  "download_limit": 0,
  "downloads_total": 0,
  "expiration_policy": "none",
  "expiration_date": null,
  "error_desc": "",
  "files_on_server": "yes",
  "storage_locations": [
    {"kind": "local", "path": "/var/lib/packages/0"}
  ],
  "ear_enabled": false,
  "file_processing_status": "to_be_processed",
  "file_processing_msg": ""
})json";

}  // namespace

Result<PackageDetails> DecodePackageDetails(std::string_view json) {
  Result<PackageDetails> details = fields::DecodeJson<PackageDetails>(json);
  // null, or an object none of whose members a package has, decodes as the
  // empty record: an answer of some other kind, not a package.
  if (details.ok() && *details == PackageDetails{}) {
    return Error("the answer is not a package: it holds none of a package's members");
  }
  return details;
}

PackageDetails GetPackageDetailsLocal() {
  Result<PackageDetails> details = DecodePackageDetails(kSamplePackage);
  if (!details.ok()) return PackageDetails{};
  return std::move(details).value();
}

}  // namespace validator::script
