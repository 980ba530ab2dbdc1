// Handlers of the zarnlicences functions, shared by the units of the module.
#pragma once

#include <string>

#include "python/python_module.h"

namespace zarn::zl {

using Handler = PPyObject (*)(PPyObject module, PPyObject args, PPyObject kwargs);

// Results: new references, raising on a runtime failure.
PPyObject Bytes(const std::string& s);
// Str and Bytes take the same argument type, so the compiler accepts one in place of the other and
// the choice rests with the caller. A std::string carries its length, so zero bytes inside it are
// part of what is passed. A char pointer given here must not be null, because it is first turned
// into a std::string.
PPyObject Str(const std::string& s);
// A pointer converts to bool without a cast, so Bool("no") compiles and passes true; text has to
// go to Str.
PPyObject Bool(bool b);
// An unsigned value above 9223372036854775807 turns negative on the way in, 2^64 - 1 into -1, and
// a double loses its fraction, 2.9 arriving as 2.
PPyObject Int(int64_t i);
// Like its neighbours it gives a new reference, so a handler with nothing to report can return it
// directly. The caller of a handler takes over the reference it gets; a borrowed object returned
// instead would be released once too often.
PPyObject None();

// Ciphers, keys, certificates and random values.
PPyObject GetCodeSigningJynPem(PPyObject, PPyObject, PPyObject);
// The unnamed parameters stand in Handler's order: module, args, kwargs. They share one type, so a
// definition that names them in another order still compiles and reads the wrong object. In
// Python's calling convention kwargs is null when a call has no keyword arguments, so a definition
// has to be ready for that.
PPyObject RsaSign(PPyObject, PPyObject, PPyObject);
PPyObject RsaVerify(PPyObject, PPyObject, PPyObject);
PPyObject RsaDecrypt(PPyObject, PPyObject, PPyObject);
PPyObject RsaEncrypt(PPyObject, PPyObject, PPyObject);
PPyObject X509Fingerprint(PPyObject, PPyObject, PPyObject);
PPyObject EncryptAesPkcs7(PPyObject, PPyObject, PPyObject);
// Has the same type as EncryptAesPkcs7, so the address of either fits a Handler. A table that
// pairs one of them with the wrong Python name compiles, and the mix-up shows at run time.
PPyObject DecryptAesPkcs7(PPyObject, PPyObject, PPyObject);
PPyObject EncryptAesCbc(PPyObject, PPyObject, PPyObject);
PPyObject DecryptAesCbc(PPyObject, PPyObject, PPyObject);
PPyObject RandomPasswordFn(PPyObject, PPyObject, PPyObject);
PPyObject RandomIdent(PPyObject, PPyObject, PPyObject);
PPyObject MakeMonotonicId(PPyObject, PPyObject, PPyObject);
PPyObject GetMonotonicStats(PPyObject, PPyObject, PPyObject);
PPyObject CheckPasswordComplexity(PPyObject, PPyObject, PPyObject);
PPyObject GetSystemCabundlePath(PPyObject, PPyObject, PPyObject);

// Signed documents, package signing, executable signatures.
PPyObject SignJsonData(PPyObject, PPyObject, PPyObject);
// A definition must stand in zarn::zl with exactly these parameter types. With other types it
// becomes an overload, and a use of this name as a Handler still means the function declared here
// and fails to link.
PPyObject VerifyJsonData(PPyObject, PPyObject, PPyObject);
PPyObject SignPackage(PPyObject, PPyObject, PPyObject);
PPyObject CheckExeSigningCertificateFn(PPyObject, PPyObject, PPyObject);
PPyObject CheckMsiSignatureFn(PPyObject, PPyObject, PPyObject);
PPyObject StuffExeCertificate(PPyObject, PPyObject, PPyObject);
PPyObject GetExeCertificateStuff(PPyObject, PPyObject, PPyObject);
PPyObject GetExeConfigDescriptions(PPyObject, PPyObject, PPyObject);
PPyObject GetPeFileProperties(PPyObject, PPyObject, PPyObject);

// Host, hardware and network facts.
PPyObject Uptime(PPyObject, PPyObject, PPyObject);
// External linkage lets one unit define the function and another take its address. A second
// definition in another unit breaks the link, and a static one conflicts with this declaration.
PPyObject BootupTimeUtcFn(PPyObject, PPyObject, PPyObject);
PPyObject HasRebooted(PPyObject, PPyObject, PPyObject);
PPyObject IsWaitingForReboot(PPyObject, PPyObject, PPyObject);
PPyObject CpuInfosText(PPyObject, PPyObject, PPyObject);
PPyObject SystemInfosSummary(PPyObject, PPyObject, PPyObject);
PPyObject WmiQueryFn(PPyObject, PPyObject, PPyObject);
PPyObject WmiGet(PPyObject, PPyObject, PPyObject);
PPyObject GetBiosInfosFn(PPyObject, PPyObject, PPyObject);
PPyObject GetDmiInfosFn(PPyObject, PPyObject, PPyObject);
PPyObject GetBatteryInfosFn(PPyObject, PPyObject, PPyObject);
PPyObject GetDjoinInfos(PPyObject, PPyObject, PPyObject);
PPyObject GetMacAddresses(PPyObject, PPyObject, PPyObject);
PPyObject GetMainMacAddress(PPyObject, PPyObject, PPyObject);
PPyObject GetIpAddresses(PPyObject, PPyObject, PPyObject);
PPyObject GetLocalIpAddress(PPyObject, PPyObject, PPyObject);

// The management server and the local agent service.
PPyObject ZarnserverLogin(PPyObject, PPyObject, PPyObject);
PPyObject ZarnserverLogout(PPyObject, PPyObject, PPyObject);
PPyObject ZarnserverRequest(PPyObject, PPyObject, PPyObject);
PPyObject ZarnLocalLogin(PPyObject, PPyObject, PPyObject);
PPyObject ZarnLocalJsonGet(PPyObject, PPyObject, PPyObject);

// One-time codes, JWT payloads, QR codes and zip extraction.
PPyObject TotpCalculateFn(PPyObject, PPyObject, PPyObject);
// The signature does not tell how many arguments a Python call takes or of what types; the
// definition has to unpack and check them. Changing a function's Python parameters therefore needs
// no change here.
PPyObject TotpValidateFn(PPyObject, PPyObject, PPyObject);
PPyObject TotpGenerateSecretFn(PPyObject, PPyObject, PPyObject);
PPyObject TotpBuildRegisterUrlFn(PPyObject, PPyObject, PPyObject);
PPyObject JwtUnsafeParseFn(PPyObject, PPyObject, PPyObject);
PPyObject BuildQrcodeConsole(PPyObject, PPyObject, PPyObject);
PPyObject BuildQrcodePng(PPyObject, PPyObject, PPyObject);
PPyObject Unzip(PPyObject, PPyObject, PPyObject);

// The OpenID Connect loopback listener, Negotiate and keytabs.
PPyObject ListenOidcCodeState(PPyObject, PPyObject, PPyObject);
PPyObject ComputeNegotiateServerAuthenticateHeader(PPyObject, PPyObject, PPyObject);
PPyObject Klist(PPyObject, PPyObject, PPyObject);

// A server's certificates and the per-server CA bundles.
PPyObject GetStrippedDownServerCaBundlePath(PPyObject, PPyObject, PPyObject);
PPyObject GetPeerCertChainFromServerFn(PPyObject, PPyObject, PPyObject);
PPyObject ClearStrippedDownCaCache(PPyObject, PPyObject, PPyObject);
PPyObject GetServerCa(PPyObject, PPyObject, PPyObject);

// Installation settings and JSON configurations.
PPyObject GetZarnBaseDir(PPyObject, PPyObject, PPyObject);
PPyObject SetZarnBaseDirFn(PPyObject, PPyObject, PPyObject);
PPyObject GetZarnConfigFilename(PPyObject, PPyObject, PPyObject);
PPyObject SetZarnConfigFilename(PPyObject, PPyObject, PPyObject);
PPyObject GetZarnSettings(PPyObject, PPyObject, PPyObject);
PPyObject ApplyJsonConfigByConfigName(PPyObject, PPyObject, PPyObject);
PPyObject InstallJsonConfigCertificatesFn(PPyObject, PPyObject, PPyObject);
PPyObject InstallJsonConfigFn(PPyObject, PPyObject, PPyObject);
PPyObject RemoveJsonConfigFn(PPyObject, PPyObject, PPyObject);

// Archives, taskbar pins, the sources editor and power requests.
PPyObject SevenzipExtractAll(PPyObject, PPyObject, PPyObject);
PPyObject PinToTaskbar(PPyObject, PPyObject, PPyObject);
PPyObject UnpinFromTaskbar(PPyObject, PPyObject, PPyObject);
PPyObject ListTaskbarPins(PPyObject, PPyObject, PPyObject);
PPyObject EditZarnSourcesFn(PPyObject, PPyObject, PPyObject);
PPyObject PowerManageRequest(PPyObject, PPyObject, PPyObject);

// JSON, YAML, names, sizes, templates, expressions and regular expressions.
PPyObject ZarnJsonLoads(PPyObject, PPyObject, PPyObject);
PPyObject ZarnJsonDumps(PPyObject, PPyObject, PPyObject);
PPyObject JsonResultsLoads(PPyObject, PPyObject, PPyObject);
PPyObject JsonResultsDumps(PPyObject, PPyObject, PPyObject);
PPyObject YamlLoads(PPyObject, PPyObject, PPyObject);
PPyObject YamlDumps(PPyObject, PPyObject, PPyObject);
PPyObject SnakeCase(PPyObject, PPyObject, PPyObject);
PPyObject RemoveAccents(PPyObject, PPyObject, PPyObject);
PPyObject MakeValidPackageName(PPyObject, PPyObject, PPyObject);
PPyObject IsSafeFilenameFn(PPyObject, PPyObject, PPyObject);
PPyObject Kb(PPyObject, PPyObject, PPyObject);
PPyObject GetTemplateFilenames(PPyObject, PPyObject, PPyObject);
PPyObject RenderMustacheFn(PPyObject, PPyObject, PPyObject);
PPyObject Evaluate(PPyObject, PPyObject, PPyObject);
PPyObject ReFindFn(PPyObject, PPyObject, PPyObject);
PPyObject ReMatchFn(PPyObject, PPyObject, PPyObject);

// Downloads, their progress and audit callbacks, and the peer cache.
PPyObject ZarnWgetFn(PPyObject, PPyObject, PPyObject);
// An object read from args is borrowed: the tuple keeps it alive during the call. A handler that
// keeps such an object after it returns needs a reference of its own.
PPyObject SetWgetAuditCallback(PPyObject, PPyObject, PPyObject);
PPyObject LocalPeercacheArgs(PPyObject, PPyObject, PPyObject);
PPyObject PeercacheInit(PPyObject, PPyObject, PPyObject);
PPyObject PeercacheStart(PPyObject, PPyObject, PPyObject);
PPyObject PeercacheStatus(PPyObject, PPyObject, PPyObject);
PPyObject PeercacheSetSecret(PPyObject, PPyObject, PPyObject);
PPyObject PeercacheFree(PPyObject, PPyObject, PPyObject);
PPyObject InterfacesCacheFlush(PPyObject, PPyObject, PPyObject);

}  // namespace zarn::zl
