// The management server's API as this client uses it: paths (relative to the
// server URL), query keys and answer members. The fake server of the tests reads
// the same names, so the two cannot drift apart.
//
// Answers are {"success": bool, "msg": text, "result": any}. A status of 400-499
// or 666 is a failed request; 401 also asks the connection to authenticate.
#pragma once

namespace zarn::mgmtapi {

// ---- Log-on
inline constexpr const char* kLogin = "api/v3/login";
inline constexpr const char* kLogout = "api/v3/logout";
inline constexpr const char* kOAuth2Params = "api/v3/oauth2_params";
inline constexpr const char* kGetTempClientCert = "api/v3/get_temp_client_cert";
inline constexpr const char* kLoginKerberos = "api/v3/login_kerberos";

// ---- Queries
inline constexpr const char* kPing = "ping";
inline constexpr const char* kGlobalConfig = "api/v3/global_config";
inline constexpr const char* kCurrentUserAcls = "api/v3/get_current_user_acls";
inline constexpr const char* kUserAcls = "api/v3/get_user_acls";
inline constexpr const char* kManagedHostsCount = "api/v3/reported_managed_hosts_count";
inline constexpr const char* kHosts = "api/v3/hosts";
inline constexpr const char* kListConfigurations = "api/v3/list_configurations";
inline constexpr const char* kHashJsonContent = "api/v3/get_hash_json_content";

// ---- Changes
inline constexpr const char* kTriggerHostAction = "api/v3/trigger_host_action";
inline constexpr const char* kUploadPackages = "api/v3/upload_packages";
inline constexpr const char* kUploadFile = "api/v3/upload_file";
inline constexpr const char* kMergeStrippedPackage = "api/v3/merge_stripped_package";
inline constexpr const char* kPackagesDelete = "api/v3/packages_delete";
inline constexpr const char* kPackagesDeleteByUuid = "api/v3/packages_delete_by_uuid";
inline constexpr const char* kGetStrippedPackage = "api/v3/get_stripped_package";
inline constexpr const char* kAddConfigurations = "api/v3/add_configurations";
inline constexpr const char* kSetHostPelxStatus = "api/v3/set_host_pelx_status";

// ---- Files
inline constexpr const char* kRepository = "zarn";      // the package repository
inline constexpr const char* kHostPackages = "zarn-host/";  // + host UUID + ".zarn"

// ---- Query keys
inline constexpr const char* qWithVersion = "with_version";
inline constexpr const char* qUsername = "username";
inline constexpr const char* qTimeout = "timeout";

// ---- Members of the log-on request
inline constexpr const char* mUser = "user";
inline constexpr const char* mPassword = "password";
inline constexpr const char* mOtpCode = "otp_code";
inline constexpr const char* mGetToken = "get_token";
inline constexpr const char* mMaximumAcls = "maximum_acls";
inline constexpr const char* mClientCsr = "client_csr";

// ---- Members of answers
inline constexpr const char* mSuccess = "success";
inline constexpr const char* mMsg = "msg";
inline constexpr const char* mResult = "result";
inline constexpr const char* mAuthResult = "auth_result";    // of result
inline constexpr const char* mAuthUser = "user";             // of auth_result
inline constexpr const char* mAuthMethod = "auth_method";
inline constexpr const char* mAuthOtpValidated = "auth_otp_validated";
inline constexpr const char* mRoles = "roles";
inline constexpr const char* mToken = "token";               // of result
inline constexpr const char* mServerUuid = "server_uuid";
inline constexpr const char* mEdition = "edition";
inline constexpr const char* mUserAcls = "user_acls";
inline constexpr const char* mClientCertificate = "client_certificate";
inline constexpr const char* mUuid = "uuid";                 // of the ping's result
inline constexpr const char* mVersion = "version";

// ---- Members of a host action
inline constexpr const char* mAction = "action";
inline constexpr const char* mNotifyServer = "notify_server";
inline constexpr const char* mForce = "force";

}  // namespace zarn::mgmtapi
