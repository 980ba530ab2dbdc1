/*
 * Supplies the built-in English texts of zarn-get as one constant table of identifier and text
 * pairs, which ResourceStringTable hands out as a read-only span. Every identifier declared in the
 * rs namespace of the header has one row here, so a search for such a constant finds its English
 * form. The table is compiled in as string literals: nothing is allocated or loaded, and no call
 * has to come first. The help page is a single text, so editing one action's line changes the
 * English form of the entire page.
 */
#include "cli/resource_strings.h"

#include <array>

namespace zarn {

namespace {

// A new text needs both a constant in the rs namespace and a row here, since nothing ties the two
// together at compile time. A % marks where a value goes and must survive an edit: "Unknown action
// %" takes one value, as do the Peercache and base directory texts. Usage texts that come in
// pairs, such as UsageConfigFromUrl1 and UsageConfigFromUrl2, read as consecutive lines; the
// second starts with seven spaces, the width of "Usage: ", so that its command lines up under the
// first one.
constexpr TResourceString kTexts[] = {
    {rs::ZarnGetHelp,
     "Usage: zarn-get [options] <action> [arguments]\n"
     "\n"
     "Default output options:\n"
     "  --json, -j                 render the result document as JSON (quiet)\n"
     "  --html                     render the result document as HTML and open it\n"
     "  --ldif                     render the result document as LDIF\n"
     "  --output_format=<ext>      render through the template <action>.<ext>\n"
     "  --output=<file>            write the rendered document to a file\n"
     "  --template=<file>          template file to render the result document\n"
     "  --templatestring=<text>    template text (' read as \")\n"
     "  --shellopen, --noshellopen open (or not) the written file\n"
     "  --quiet                    print nothing while working\n"
     "  -c, --config=<file>        configuration file (default zarn-get.ini)\n"
     "  -l, --loglevel=<level>     debug, info, warning, error or critical\n"
     "\n"
     "Utilities:\n"
     "  version, -v, --version     versions of the program and of its libraries\n"
     "  biosinfo, dmiinfo, sysinfo host information\n"
     "  dnsdebug <name>            DNS records of a name\n"
     "  checkport <host:port>      checks that a TCP port is open\n"
     "  check-file-hash <file> <hash>\n"
     "  wget <url> [file]          downloads a file\n"
     "  get-param, set-param, delete-param, get-params, get-param-list, dumpdb\n"
     "                             parameters of the local database (also *-public-*)\n"
     "\n"
     "Local agent service:\n"
     "  update, upgrade, install <package>, remove <package>, forget <package>, audit,\n"
     "  download, search <text>, list, show <package>, tasks, cancel, cancel-all, ping\n"
     "    -S, --service            go through the local agent service\n"
     "    -D, --direct             run the action directly\n"
     "\n"
     "Packages:\n"
     "  build-package <dir>, sign-package <dir>, upload-package <file>, build-upload <dir>\n"
     "  check-package <files>, get-stripped-package <file>, edit-package <name>\n"
     "  search-package <text>, download-package <name>, show-package <name>\n"
     "\n"
     "Certificates and signatures:\n"
     "  create-keycert, show-cert <file>, check-exe <files>, check-json <files>,\n"
     "  sign-json <files>, check-valid-codesigning-cert\n"
     "\n"
     "Configurations:\n"
     "  add-config-from-url <url> [hash], set-config-from-file <file> [hash],\n"
     "  reset-config-from-url <url> [hash], remove-config <names>, get-json-config,\n"
     "  list-available-config\n"
     "\n"
     "Server:\n"
     "  server-login, server-request <path>, server-wget <path>, list-hosts,\n"
     "  trigger-action, local-login, local-request <path>, openid-auth"},
    {rs::UnknownAction,
     "Unknown action %"},
    {rs::NotImplementedYet,
     "not implemented yet"},
    {rs::UnableToStartPeercache,
     "Unable to start Peercache process: %"},
    {rs::MissingExeFilenames,
     "Missing windows executable filenames"},
    {rs::MissingJsonFilenames,
     "Missing json filenames"},
    {rs::MissingPackageFilenames,
     "Missing package filenames"},
    {rs::OnePackageFilenameRequired,
     "One package filename argument is required"},
    {rs::UnableToReadKeyData,
     "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or PKCS#12)"},
    {rs::UsageAddConfigFromUrl,
     "Usage: add-config-from-url <url>"},
    {rs::UsageConfigFromFile1,
     "Usage: reset-config-from-file <Json Filename> [<sha256 of config data>] : removes all previous config/certificates and dynamic config and apply json to zarn-get.ini"},
    {rs::UsageConfigFromFile2,
     "       set-config-from-file <Json Filename> [<sha256 of config data>] : overwrite zarn-get.ini with json config, keep dynamic configs"},
    {rs::UsageConfigFromUrl1,
     "Usage: reset-config-from-url <url> [<sha256 of config data>]: removes all previous config/certificates and dynamic config and apply json to zarn-get.ini"},
    {rs::UsageConfigFromUrl2,
     "       set-config-from-url <url> [<sha256 of config data>]: overwrite zarn-get.ini with json config, keep dynamic configs"},
    {rs::UsageConfigFromBase641,
     "Usage: reset-config-from-base64 <Base64 data> [<sha256 of config data>]: removes all previous config/certificates and dynamic config and apply json to zarn-get.ini                                                                         cleanup zarn-get ini sections which are present in json top keys."},
    {rs::UsageConfigFromBase642,
     "       set-config-from-base64 <Base64 data> [<sha256 of config data>]: overwrite zarn-get.ini with json config, keep dynamic configs"},
    {rs::UsagePelxSendStatus,
     "Usage: pelx-send-status <message> --pelx-token=<token_path>"},
    {rs::ZarnBaseDirForced,
     "zarn_base_dir forced to %"},
};

}  // namespace

// The span takes its length from the array type, so added rows are included without a count to
// update. The table has static storage, so the span and the pointers in its rows stay valid for
// the whole run, and a caller has nothing to free.
std::span<const TResourceString> ResourceStringTable() { return kTexts; }

}  // namespace zarn
