/*
 * Publishes a large set of native functions to Python as the zarnlicences module. One constant
 * table, kRows, pairs each function name with its zl handler, its calling kind and its docstring;
 * ZarnLicencesFunctions turns the table once into a lasting list with an error policy added.
 * InstallZarnLicencesModule queues two callbacks: the first adds the functions before the module
 * is initialised, the second sets the docstring and the login method constants on the finished
 * module. The small converters in zl build the Python results; they sit outside the unnamed
 * namespace so that handlers elsewhere in zl can link to them.
 */
#include "python/upyzarnlicences.h"

#include "python/native_modules.h"
#include "python/python_engine.h"
#include "python/usage_sampler.h"
#include "python/python_runtime_methods.h"
#include "python/zarnlicences_internal.h"

namespace zarn {

namespace zl {

// For binary results such as ciphertext. The length is passed explicitly, so zero bytes inside s
// are kept and an empty s gives b''. The caller owns the new reference.
PPyObject Bytes(const std::string& s) {
  PPyObject o = Py().PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  // A null means Python has already set an error, such as MemoryError. EPyErrorPending signals
  // that without replacing it.
  if (!o) throw EPyErrorPending();
  return o;
}

// For text. The content has to be UTF-8, so raw bytes belong in Bytes: a lone 0xFF, for example,
// is not valid UTF-8 and has no place in a str. As in Bytes, the result is a new reference and a
// failure throws with Python's error pending.
PPyObject Str(const std::string& s) {
  PPyObject o = PyStrFromUtf8(s);
  if (!o) throw EPyErrorPending();
  return o;
}

// Needs no null test, unlike its neighbours: PyBool_FromLong hands out one of the two existing
// objects, True or False, and creates nothing that could fail.
PPyObject Bool(bool b) { return Py().PyBool_FromLong(b ? 1 : 0); }

// Covers the full signed 64-bit range, since long long has at least 64 bits and a Python int does
// not overflow. Values such as times in milliseconds therefore arrive exact. An unsigned value
// above 9223372036854775807 would not fit the parameter.
PPyObject Int(int64_t i) {
  PPyObject o = Py().PyLong_FromLongLong(i);
  if (!o) throw EPyErrorPending();
  return o;
}

// Lets a handler return None like any other result: as a reference the caller may release.
PPyObject None() {
  // The count goes up because the caller will take it down again. Without this, each None returned
  // would use up a reference that belongs to someone else.
  Py().Py_IncRef(Py().Py_None);
  return Py().Py_None;
}

}  // namespace zl

namespace {

// One published function, made only of literals and function pointers, so the table needs no code
// to run at startup. The error policy is missing on purpose of the layout: it is the same for each
// row and is added in ZarnLicencesFunctions. To publish a function, add a row here; nothing else
// in the registration has to change.
struct TRow {
  // The name scripts call. Two rows may share a handler under different names, as
  // sevenzip_extract_all and sz_extract_all do.
  const char* name;
  // Only 'k' is ever compared, so any other letter counts as positional. The compiler cannot catch
  // a wrong one, since fn has the same type for both kinds: with 'p', a script that passes
  // arguments by name would not be served as its docstring promises.
  char kind;  // 'k' keywords, 'p' positional
  // Handlers with and without keywords share this one signature, so no casts are needed as in
  // tables of raw PyMethodDef entries.
  zl::Handler fn;
  // Plain text for the script's reader. Nothing compares the signature in its first line with what
  // the handler parses, so a new argument or default has to be entered in both places by hand.
  const char* doc;
};

// sz_extract_all is the same function under a second name, with the same docstring.
const char* const kExtractDoc =
    "sevenzip_extract_all(file_to_extract: str, target: str='', sevenzip_dll_path: str='') -> None\n"
    "Extracts every entry of an archive into target (default: the archive's name without extension).";

// In the order of registration; the docstring's first line is the signature.
const TRow kRows[] = {
    {"get_code_signing_jyn_pem", 'p', zl::GetCodeSigningJynPem,
     "get_code_signing_jyn_pem() -> bytes\nThe built-in code-signing certificate (PEM)."},
    {"rsa_sign", 'p', zl::RsaSign,
     "rsa_sign(rsakeypem: bytes, password: bytes, data: bytes) -> bytes\n"
     "Base64 RSA PKCS#1 v1.5 SHA-256 signature of data."},
    {"rsa_verify", 'p', zl::RsaVerify,
     "rsa_verify(data: bytes, signature: bytes, certpem: bytes) -> bool\n"
     "Whether the base64 signature of data matches the certificate's public key."},
    {"rsa_decrypt", 'p', zl::RsaDecrypt,
     "rsa_decrypt(data: bytes, rsakeypem: bytes, password: bytes=None) -> bytes\n"
     "Opens data sealed by rsa_encrypt for this private key."},
    {"rsa_encrypt", 'p', zl::RsaEncrypt,
     "rsa_encrypt(data: bytes, certpem:bytes)->bytes\nSeals data for the certificate's public key."},
    {"x509_fingerprint", 'k', zl::X509Fingerprint,
     "x509_fingerprint(pem: bytes, md: str='sha1') -> str\nHexadecimal fingerprint (sha1 or sha256)."},
    {"encrypt_aes_pkcs7", 'k', zl::EncryptAesPkcs7,
     "encrypt_aes_pkcs7(data: bytes, key: bytes, iv: bytes=None, salt: str='qelo', round: int=10000) -> bytes\n"
     "AES-256-CBC with PKCS#7 padding under PBKDF2-HMAC-SHA256(key, salt, round); without iv a random one "
     "comes first."},
    {"decrypt_aes_pkcs7", 'k', zl::DecryptAesPkcs7,
     "decrypt_aes_pkcs7(data: bytes, key: bytes, iv: bytes=None, salt: str='qelo', round: int=10000) -> bytes\n"
     "Inverse of encrypt_aes_pkcs7."},
    {"encrypt_aes_cbc", 'k', zl::EncryptAesCbc,
     "encrypt_aes_cbc(data: bytes, key: bytes, iv: bytes=None) -> bytes\n"
     "AES-CBC with ciphertext stealing under a raw 16, 24 or 32-byte key; without iv a random one comes first."},
    {"decrypt_aes_cbc", 'k', zl::DecryptAesCbc,
     "decrypt_aes_cbc(data: bytes, key: bytes, iv: bytes=None) -> bytes\nInverse of encrypt_aes_cbc."},
    {"random_password", 'k', zl::RandomPasswordFn,
     "random_password(plen: int=64) -> str\nRandom password from the cryptographic generator."},
    {"random_ident", 'k', zl::RandomIdent,
     "random_ident(plen: int=64) -> str\nRandom identifier of upper-case letters, digits and '_'; not for secrets."},
    {"make_monotonic_id", 'k', zl::MakeMonotonicId,
     "make_monotonic_id(appid: int=100) -> int\n64-bit increasing identifier: seconds, appid and a counter."},
    {"get_monotonic_stats", 'k', zl::GetMonotonicStats,
     "get_monotonic_stats() -> dict\nStatistics of the identifier generator of appid 100."},
    {"cpu_infos_text", 'k', zl::CpuInfosText,
     "cpu_infos_text() -> str\nOne-line processor description: logical processors x model [cache]."},
    {"system_infos_summary", 'k', zl::SystemInfosSummary, "system_infos_summary() -> dict\nHost metrics."},
    {"wmi_query", 'k', zl::WmiQueryFn,
     "wmi_query(wmi_class: str, property_names: list=None, query: str='', namespace: str='root\\CIMV2') -> list\n"
     "Objects of a WMI class, as a list of dicts."},
    {"wmi_get", 'k', zl::WmiGet,
     "wmi_get(wmi_class: str, filter: dict=None, namespace: str='root\\CIMV2') -> dict\n"
     "The first WMI object matching the filter, or None."},
    {"get_bios_infos", 'p', zl::GetBiosInfosFn, "get_bios_infos() -> dict\nMain SMBIOS fields."},
    {"get_dmi_infos", 'p', zl::GetDmiInfosFn, "get_dmi_infos() -> dict\nAll decoded SMBIOS structures."},
    {"get_battery_infos", 'k', zl::GetBatteryInfosFn,
     "get_battery_infos(idx: int=-1) -> list\nBattery information: one dict per battery, or the one of idx."},
    {"get_djoin_infos", 'k', zl::GetDjoinInfos,
     "get_djoin_infos(filename: str='', base64: str='') -> dict\n"
     "Content of an offline domain join blob, from a file or its base64 text."},
    {"check_password_complexity", 'k', zl::CheckPasswordComplexity,
     "check_password_complexity(password: str, complex: bool) -> str\n"
     "None when the password follows the rule, else why it does not."},
    {"sign_json_data", 'k', zl::SignJsonData,
     "sign_json_data(json_data: bytes, key_pem: bytes, key_pwd: str=None, cert_pem: bytes, "
     "include_signer_certificates: bool=True, signature_date: str=None, join_signed_attributes: bool=False) -> str\n"
     "The document signed with the key and certificate chain, as JSON text."},
    {"verify_json_data", 'p', zl::VerifyJsonData,
     "verify_json_data(jsondata: bytes, certpem: bytes) -> bool\n"
     "True when the first certificate of certpem trusts the document's signature, else raises."},
    {"stuff_exe_certificate", 'p', zl::StuffExeCertificate,
     "stuff_exe_certificate(filename: str, stuffed_filename: str, data: bytes) -> bool\n"
     "Writes stuffed_filename as a copy of the signed program carrying data outside what its signature covers."},
    {"get_exe_certificate_stuff", 'p', zl::GetExeCertificateStuff,
     "get_exe_certificate_stuff(exefilename: str) -> bytes\nThe data stuffed into a signed program (b'' for none)."},
    {"get_exe_config_descriptions", 'p', zl::GetExeConfigDescriptions,
     "get_exe_config_descriptions(exefilename: str) -> list\n"
     "Descriptions of the JSON configurations stuffed into a signed program."},
    {"get_pefile_properties", 'k', zl::GetPeFileProperties,
     "get_pefile_properties(exe_filename: str) -> dict\n"
     "File, version and architecture facts and the version strings of a PE file, or None."},
    {"get_system_cabundle_path", 'p', zl::GetSystemCabundlePath,
     "get_system_cabundle_path() -> str\nPath of the CA bundle file in use."},
    {"uptime", 'p', zl::Uptime, "uptime() -> int\nSeconds since the host started."},
    {"bootup_time_utc", 'p', zl::BootupTimeUtcFn, "bootup_time_utc() -> int\nBoot time in Unix milliseconds."},
    {"has_rebooted", 'p', zl::HasRebooted,
     "has_rebooted(last_bootup_time: int) -> bool\nWhether the host booted again since that boot time."},
    {"is_waiting_for_reboot", 'p', zl::IsWaitingForReboot,
     "is_waiting_for_reboot() -> list\nReasons for a pending reboot."},
    {"sign_package", 'k', zl::SignPackage,
     "sign_package(package_filename: str, certificate_path: str, private_key_path: str, keypassword: str, "
     "keep_signature_date: bool=False, excludes_full: list=None, excludes: list=None) -> str\n"
     "Signs a package archive in place; answers the signature text."},
    {"check_exe_signing_certificate", 'k', zl::CheckExeSigningCertificateFn,
     "check_exe_signing_certificate(exe_filename: str) -> tuple\n"
     "(signer name, sha1 thumbprint) of a trusted Authenticode signature, else raises."},
    {"check_msi_signature", 'k', zl::CheckMsiSignatureFn,
     "check_msi_signature(msi_filename: str) -> tuple\n"
     "(signer name, sha1 thumbprint) of a trusted Windows Installer package signature, else raises."},
    {"get_mac_addresses", 'k', zl::GetMacAddresses,
     "get_mac_addresses(up_and_down: bool=False, flush_cache: bool=True) -> list\nNetwork interfaces."},
    {"get_main_mac_address", 'k', zl::GetMainMacAddress,
     "get_main_mac_address(interface_name: str=None, filter: int=0, up_and_down: bool=False, flush_cache: bool=True) "
     "-> dict\nThe main network interface, or None."},
    {"get_local_ip_address", 'k', zl::GetLocalIpAddress,
     "get_local_ip_address(remote: str) -> str\nLocal address used to reach a remote host."},
    {"get_ip_addresses", 'k', zl::GetIpAddresses,
     "get_ip_addresses(kind: int=0) -> list\nIP addresses of a kind (0 any ... 7 private DHCP)."},
    {"zarnserver_login", 'k', zl::ZarnserverLogin,
     "zarnserver_login(config_filename: str, user: str, password: str=None, cert: tuple=None, login_token: str=None, get_token: bool=False, get_acls: bool=False, otp_code: str=None, login_method: int=0) -> dict\n"
     "Logs on to the management server of the configuration; the dict is the auth_context of later requests."},
    {"zarnserver_logout", 'k', zl::ZarnserverLogout,
     "zarnserver_logout(config_filename: str) -> bool\n"
     "Logs off from the management server."},
    {"zarnserver_request", 'k', zl::ZarnserverRequest,
     "zarnserver_request(config_filename: str, action: str, method: str='GET', data: bytes=None, auth_context: dict=None, user: str=None, password: str=None, try_kerberos: bool=False, additional_headers: str=None, use_ssl_auth: bool=True, token: str=None) -> dict\n"
     "One request to the management server: content, http_status, headers, size."},
    {"zarn_local_login", 'k', zl::ZarnLocalLogin,
     "zarn_local_login(user: str, password: str=None, timeoutms: int=-1) -> dict\n"
     "A token of the local agent service for the user, and the user's groups."},
    {"zarn_local_json_get", 'k', zl::ZarnLocalJsonGet,
     "zarn_local_json_get(action: str, authtoken: str=None, user: str=None, password: str=None, timeoutms: int=-1, data: str=None) -> dict\n"
     "One request to the local agent service: a dict or list for JSON, else the text."},
    {"get_zarn_base_dir", 'k', zl::GetZarnBaseDir,
     "get_zarn_base_dir() -> str\n"
     "The installation base directory."},
    {"set_zarn_base_dir", 'k', zl::SetZarnBaseDirFn,
     "set_zarn_base_dir(adir: str) -> None\n"
     "Makes adir the installation base directory; the settings' default paths follow it."},
    {"get_zarn_configfilename", 'k', zl::GetZarnConfigFilename,
     "get_zarn_configfilename() -> str\n"
     "The agent configuration file in use."},
    {"set_zarn_configfilename", 'k', zl::SetZarnConfigFilename,
     "set_zarn_configfilename(config_filename: str=None) -> str\n"
     "Makes the file the configuration in use and loads its [global] settings."},
    {"get_zarnsettings", 'k', zl::GetZarnSettings,
     "get_zarnsettings() -> dict\n"
     "The agent settings in use."},
    {"apply_json_config_by_config_name", 'k', zl::ApplyJsonConfigByConfigName,
     "apply_json_config_by_config_name(json_config_data: bytes, config_name: str=None, check_hash: str=None, cleanup_config: bool=False, ini_filename: str=None) -> bool\n"
     "Writes the named configuration of a JSON array into an ini file; True when a value changed."},
    {"install_json_config_certificates", 'k', zl::InstallJsonConfigCertificatesFn,
     "install_json_config_certificates(json_config_data: bytes, config_name: str=None, authorized_certs_dir: str=None) -> list\n"
     "Writes the certificates a JSON configuration carries; the files written."},
    {"install_json_config", 'k', zl::InstallJsonConfigFn,
     "install_json_config(json_config_data: bytes, config_name: str=None, priority: int=-1) -> str\n"
     "Installs a JSON configuration into conf.d; the file written."},
    {"remove_json_config", 'k', zl::RemoveJsonConfigFn,
     "remove_json_config(config_name: str) -> list\n"
     "Removes an installed JSON configuration and its certificates; the files removed."},
    {"pin_to_taskbar", 'k', zl::PinToTaskbar,
     "pin_to_taskbar(program_path: str) -> None\nPins a program to the taskbar."},
    {"unpin_from_taskbar", 'k', zl::UnpinFromTaskbar,
     "unpin_from_taskbar(program_path: str) -> None\nUnpins a program from the taskbar."},
    {"list_taskbar_pins", 'k', zl::ListTaskbarPins,
     "list_taskbar_pins() -> list\nThe pinned items, as (display name, link path) tuples."},
    {"sevenzip_extract_all", 'k', zl::SevenzipExtractAll, kExtractDoc},
    {"sz_extract_all", 'k', zl::SevenzipExtractAll, kExtractDoc},
    {"edit_zarn_sources", 'k', zl::EditZarnSourcesFn,
     "edit_zarn_sources(sources_dir: str, editor_for_packages: str='') -> str\n"
     "Prepares a package sources folder for the code editor and starts it."},
    {"power_manage_request", 'k', zl::PowerManageRequest,
     "power_manage_request(reason: str, request_type: int=0) -> PyPowerRequest\n"
     "Holds a power request (0 display, 1 system, 2 away mode, 3 execution required) while the object lives "
     "or its with block runs."},
    {"jwt_unsafe_parse", 'k', zl::JwtUnsafeParseFn,
     "jwt_unsafe_parse(token: str) -> dict\n"
     "Parse a jwt token without checking signature. Returns content as a dict"},
    {"totp_calculate", 'k', zl::TotpCalculateFn, "totp_calculate(secret: str, counter: int = -1): int"},
    {"totp_validate", 'k', zl::TotpValidateFn, "totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool"},
    {"totp_generate_secret", 'k', zl::TotpGenerateSecretFn, "totp_generate_secret(secret_len: int = 20): str"},
    {"totp_build_register_url", 'k', zl::TotpBuildRegisterUrlFn, "totp_build_register_url(issuer: str, account_name: str, secret:str): str"},
    {"build_qrcode_console", 'k', zl::BuildQrcodeConsole, "build_qrcode_console(data:str, TT=None,TF=None,FT=None,FF=None): List[List[]]"},
    {"build_qrcode_png", 'k', zl::BuildQrcodePng, "def build_qrcode_png(data:str, size:int=6)->bytes: ..."},
    {"unzip", 'k', zl::Unzip,
     "unzip(zipfn: str, target: str=None, filenames: list=None, extract_with_full_paths: bool=True) -> list\n"
     " Unzip file"},
    {"zarnjsonloads", 'p', zl::ZarnJsonLoads, "zarnjsonloads(json: str)->[dict,list]"},
    {"zarnjsondumps", 'p', zl::ZarnJsonDumps, "zarnjsondumps(data:[dict,list])->str"},
    {"jsonresultsloads", 'p', zl::JsonResultsLoads, "jsonresultsloads(json: str)->list[dict]"},
    {"jsonresultsdumps", 'p', zl::JsonResultsDumps, "jsonresultsdumps(data:list[dict])->str"},
    {"yaml_loads", 'p', zl::YamlLoads, "yaml_loads(yaml: str)->[dict,list]"},
    {"yaml_dumps", 'p', zl::YamlDumps, "yaml_dumps(data:[dict,list])->str"},
    {"snakecase", 'p', zl::SnakeCase, "snakecase(s:str)->str"},
    {"make_valid_package_name", 'p', zl::MakeValidPackageName, "make_valid_package_name(s:str)->str"},
    {"remove_accents", 'p', zl::RemoveAccents, "remove_accents(s:str)->str"},
    {"is_safe_filename", 'p', zl::IsSafeFilenameFn, "is_safe_filename(s:str)->bool"},
    {"kb", 'k', zl::Kb, "kb(size:int, nospace:bool=false)->str\r\nConvert a size to a human readable value"},
    {"get_template_filenames", 'k', zl::GetTemplateFilenames,
     "get_template_filenames(base_template_names:List[str], application_name:str=None, subdir: str=None, "
     "only_existing:bool=False) -> List[str]"},
    {"render_mustache", 'k', zl::RenderMustacheFn,
     "render_mustache(template:str, data:dict, escape_for_html:bool=False, application_name:str=None)->str"},
    {"evaluate", 'k', zl::Evaluate, "evaluate(expression:str, vars:dict=None)->Any[None,int,str,bool,float]"},
    {"re_find", 'k', zl::ReFindFn, "re_find(pattern:str, astring:str)->List[str]"},
    {"re_match", 'k', zl::ReMatchFn, "re_match(pattern:str, astring:str)->bool"},
    {"zarnwget", 'k', zl::ZarnWgetFn,
     "zarnwget(url: str, target: str, http_proxy: str=None, connect_timeout: int=10, download_timeout: int=-1, "
     "verify_cert: object=None, cert: list=None, resume: bool=True, hashhexa: str='', cache_dir: str=None, "
     "limit_bandwidth: int=0, use_peer_cache: bool=True, progress_callback: callable=None, stats: list=None, "
     "bearer_token: str=None, try_local_peercache: bool=False) -> str"},
    {"set_wget_audit_callback", 'k', zl::SetWgetAuditCallback,
     "set_wget_audit_callback(callback: Callable[[source_type, source, url:str, total_downloaded, startime, "
     "endtime: int], None]) -> None"},
    {"localpeercache_args", 'k', zl::LocalPeercacheArgs,
     "localpeercache_args(url: str, hash: str, ca_certificate_file: object=None, certificate_file: str=None, "
     "private_key_file: str=None, ignore_certificate_errors: bool=False, http_proxy: str=None, "
     "bearer_token: str=None) -> dict\n"
     "Get Local URL and bearer token to trigger download of file pointed by url\n"
     "And set downloader ca and ssl auth for peercache download.\n"
     "Returns\n"
     "{'direct_uri': 'http://192.168.1.20:8099/https/repo.example.com/zarn/pkg.zarn', "
     "'direct_bearer': 'Authorization: Bearer ...'}"},
    {"peercache_init", 'k', zl::PeercacheInit, "peercache_init(host_uuid, inifilename, secret, interface_name: str)->bool"},
    {"peercache_start", 'k', zl::PeercacheStart, "peercache_start() -> bool"},
    {"peercache_status", 'k', zl::PeercacheStatus, "peercache_status() -> dict"},
    {"peercache_set_secret", 'k', zl::PeercacheSetSecret, "peercache_set_secret(secret: str)"},
    {"peercache_free", 'k', zl::PeercacheFree, "peercache_free()"},
    {"interfaces_cache_flush", 'k', zl::InterfacesCacheFlush,
     "interfaces_cache_flush()\r\nClear the internal network interfaces cache"},
    {"listen_oidc_code_state", 'k', zl::ListenOidcCodeState,
     "listen_oidc_code_state(port: int = 8095, timeout: int = 60, state: str = '') -> str\n"
     "Waits on http://127.0.0.1:port/ for the one OpenID Connect redirect and returns its code, or None after "
     "timeout seconds. The redirect's state must equal state (none or empty when state is '')."},
    {"get_stripped_down_server_ca_bundle_path", 'k', zl::GetStrippedDownServerCaBundlePath,
     "get_stripped_down_server_ca_bundle_path(url: str, http_proxy: str = None, max_age_secs: int = 3600, "
     "ca_bundle_path: str = None) -> str\n"
     "Builds a temporary CA file for OpenSSL holding the trusted issuer of the server, from the intermediate "
     "certificates the server sends and the trusted CA bundle. The file is cached for one hour (max_age_secs). "
     "This speeds up OpenSSL 3 connections when certificates are verified.\n"
     "Returns:\n"
     "    str: path of the CA file"},
    {"get_peer_cert_chain_from_server", 'k', zl::GetPeerCertChainFromServerFn,
     "get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, http_proxy: str = None, "
     "fail_if_exists: bool = False) -> str\n"
     "Returns:\n"
     "    str: path to server certificate in server_ssl_dir"},
    {"clear_stripped_down_ca_cache", 'k', zl::ClearStrippedDownCaCache,
     "clear_stripped_down_ca_cache(force: bool=False)->bool"},
    {"get_server_ca", 'k', zl::GetServerCa,
     "get_server_ca(url: str, http_proxy: str = None) -> str\n"
     "Returns:\n"
     "    str: PEM encoded X509 server CA certificate issuer"},
    {"compute_negotiate_server_authenticate_header", 'k', zl::ComputeNegotiateServerAuthenticateHeader,
     "compute_negotiate_server_authenticate_header(keytab_path: str, input_headers: str) -> dict\n"
     "Parses the HTTP input headers and performs the Negotiate/Kerberos authentication:\n"
     "identifies the Authorization: Negotiate header,\n"
     "and assumes a simple two-way handshake."},
    {"klist", 'k', zl::Klist,
     "klist(keytab_path: str) -> list\n"
     " parse a keytab\n"
     " Returns List of keytab entries"},
};

// The login methods, by ordinal.
const char* const kLoginMethods[] = {"zlmAuto", "zlmPassword", "zlmSessionKerberos", "zlmKerberos",
                                     "zlmOAuth2", "zlmToken", "zlmX509"};

}  // namespace

// The registration list, in table order. The first call builds it, and later calls answer the same
// object, so a caller may keep the reference or pointers to its elements. Initialisation of a
// local static is thread-safe in C++, so two first calls at once still build a single list.
const std::vector<TZarnLicencesFunction>& ZarnLicencesFunctions() {
  // The lambda is called on the spot, and its result initialises the pointer. The vector is never
  // deleted, so no destructor runs at exit while something may still refer to its elements.
  static const auto* all = [] {
    auto* v = new std::vector<TZarnLicencesFunction>;
    // Translates the letter into the keywords flag: the row of uptime has 'p' and gives false, the
    // row of kb has 'k' and gives true. Each entry gets the MessageOnly policy, so scripts see an
    // error's text without a prefix, unlike the default policy used by PackageEntry.
    for (const TRow& r : kRows)
      v->push_back({r.name, r.kind == 'k', r.fn, TPyErrorPolicy::MessageOnly(), r.doc});
    return v;
  }();
  return *all;
}

// Only registers callbacks and creates no Python object, so it belongs before the module is
// initialised: a callback queued later than that would come too late for its phase.
void InstallZarnLicencesModule() {
  // Guards the whole function. A second pass would add the shutdown hook and both callbacks again,
  // and the functions would then be added to the module twice. It is a plain bool without a lock,
  // so calls must not overlap.
  static bool done = false;
  if (done) return;
  // Set before the registration starts, so a call made from within it returns at once.
  done = true;
  // Ties the process sampler to the life of the interpreter: it is stopped as part of Python's
  // shutdown. The hook is added here, under the flag, and not in a module callback, so it is
  // registered once however often those run.
  AtPythonFinalize([] { TUsageSampler::StopProcessSampler(); });
  // Has to be a reference. With a copy, the callbacks pushed below would land in a temporary slot
  // and never run.
  TNativeModuleSlot& slot = NativeModuleSlot(TZarnNativeModule::zarnlicences);
  // Functions are added in this phase and m.Module() is first used in the other one. Keep that
  // split when adding steps: a new function goes here, an attribute of the module goes into the
  // second callback.
  slot.beforeInit.push_back([](TPythonModule& m) {
    // The runtime methods go in ahead of the table, so the order of registration is theirs first,
    // then kRows from top to bottom.
    RegisterPythonRuntimeMethods(m);
    // The elements live until the process ends, so the name, policy and docstring passed here stay
    // valid even if the module keeps pointers to them.
    for (const TZarnLicencesFunction& f : ZarnLicencesFunctions()) m.AddFunction(f.name, f.fn, f.policy, f.doc, f.keywords);
  });
  // Adds what needs the module object itself: its docstring and the constants.
  slot.afterInit.push_back([](TPythonModule& m) {
    const TPythonApi& py = Py();
    // The PyRef owns the new string. Setting an attribute takes a reference of its own, so the
    // string survives when doc is released at the end of the callback.
    PyRef doc(PyStrFromUtf8("Native helpers of zarn: ciphers, signatures, host facts."));
    // The null test comes first, because setting an attribute from a null value would mean
    // deleting it. Whether the string or the assignment failed, a Python error is pending, and
    // both cases go to CheckPyErrorQuiet.
    if (!doc || py.PyObject_SetAttrString(m.Module(), "__doc__", doc.get()) < 0) CheckPyErrorQuiet();
    // The position in kLoginMethods is the value scripts see: zlmAuto is 0, zlmPassword 1 and
    // zlmX509 6. Inserting or moving a name would renumber those after it and change what existing
    // scripts pass as login_method, so new methods belong at the end.
    for (size_t i = 0; i < std::size(kLoginMethods); ++i) {
      // Created anew on each pass and released at its end; the module keeps its own reference.
      PyRef value(py.PyLong_FromLongLong(static_cast<long long>(i)));
      // Handled as for the docstring: no assignment without a value, and one error path for both
      // failures. The check is made for each constant, so an error from one is dealt with before
      // the next is created.
      if (!value || py.PyObject_SetAttrString(m.Module(), kLoginMethods[i], value.get()) < 0) CheckPyErrorQuiet();
    }
  });
}

}  // namespace zarn
