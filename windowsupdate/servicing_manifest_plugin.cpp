// pugixml behind IServicingManifestReader.
#include <pugixml.hpp>

#include <string_view>

#include "windowsupdate/servicing_manifest.h"

namespace zarn {
namespace {

// Manifests may prefix their elements with a namespace.
bool IsElement(const pugi::xml_node& node, const char* localName) {
  // The prefix is cut at the last colon, so "asmv3:package" is compared as "package". A name
  // without a colon is compared whole.
  std::string_view name = node.name();
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  return node.type() == pugi::node_element && name == localName;
}

class PugiManifestReader : public IServicingManifestReader {
 public:
  bool Read(const std::string& text, std::string& name, std::string& identifier) override {
    pugi::xml_document doc;
    // On a parse failure both outputs keep the caller's values.
    if (!doc.load_buffer(text.data(), text.size())) return false;
    bool haveName = false, haveIdentifier = false;
    // Just the root's direct children are looked at, so an assemblyIdentity nested inside a
    // package is not taken for the manifest's own.
    for (const auto& child : doc.document_element().children()) {
      if (!haveName && IsElement(child, "assemblyIdentity")) {
        // pugixml gives "" for a missing attribute, so its place stays empty: without a version
        // the key ends in "~~".
        name = std::string(child.attribute("name").value()) + "~" + child.attribute("publicKeyToken").value() + "~" +
               child.attribute("processorArchitecture").value() + "~~" + child.attribute("version").value();
        haveName = true;
      } else if (!haveIdentifier && IsElement(child, "package")) {
        identifier = child.attribute("identifier").value();
        haveIdentifier = true;
      }
    }
    return haveName && haveIdentifier;
  }
};

}  // namespace
}  // namespace zarn

extern "C" __attribute__((visibility("default"))) void* zarn_plugin_servicing() {
  // The one reader is built on the first call and keeps ownership here; callers must not delete
  // it.
  static zarn::PugiManifestReader reader;
  return &reader;
}
