// JSON agent configurations: documents whose members are ini sections (plus a
// name, a priority and the certificates they carry), either applied once into
// an ini file or installed as a dynamic configuration in the "conf.d" folder
// that the local agent service reads.
//
// Member names, keys and values come from outside (server, file, URL), so every
// one is checked by the ini write rule before anything is written.
#pragma once

#include <string>

#include "core/jynstrings.h"
#include "core/zarn_json.h"

namespace zarn {

// Paths

// folder (empty: the ConfDDir setting) / SafeFileName(name + ".json").
std::string JsonConfigPath(const std::string& name, const std::string& folder = "");
// Splits "<name>_<64 hex digits>.json" (or a URL ending so); true when the name
// is safe and a 64-character last part is really hexadecimal.
bool ParseConfigFileName(const std::string& fileName, std::string& name, std::string& hash);

// Installing and removing dynamic configurations

// Writes the configuration and its certificates; path is "" when the text is not
// an object or no name is known. Raises "Unsafe config name %" and, after logging
// it, "Unable to json config write file to %" or "Unable to write ... certificate %".
// The previous installation stays in force until the new one is written.
void InstallJsonConfig(const std::string& jsonText, const std::string& name, int priority,
                       std::string& path);
// Writes the signer and server certificates of a configuration; with
// updateVerifyCert the sections' verify_cert values become the written paths.
void InstallJsonConfigCertificates(Json& doc, const std::string& configName,
                                   const std::string& folder, TStringArray& written,
                                   bool updateVerifyCert);
// Deletes the configuration file and the certificate files it installed.
void RemoveJsonConfig(const std::string& name, TStringArray& removed);

// Applying into an ini file

// Writes the sections of the configuration into the ini file; true when a value
// changed (deleting a key by a null value does not count, but reaches the file).
bool ApplyJsonConfigByName(const std::string& jsonText, const std::string& iniFile, bool reset);

// Describing

// One "name: value" line per member, CR LF ended; "ERROR: Bad json" for bad text.
std::string DescribeJsonConfig(const std::string& jsonText);

}  // namespace zarn
