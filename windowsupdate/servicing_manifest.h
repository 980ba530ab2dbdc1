// Reader of Windows servicing manifests (*.mum), a plugin (libzarn_servicing,
// pugixml) so that the program starts without the XML library.
#pragma once

#include <string>

namespace zarn {

class IServicingManifestReader {
 public:
  virtual ~IServicingManifestReader() = default;
  // From the manifest's first assemblyIdentity, "name~publicKeyToken~processorArchitecture~~version";
  // from its first package element, the identifier. False unless the text parses and holds both.
  virtual bool Read(const std::string& text, std::string& name, std::string& identifier) = 0;
};

}  // namespace zarn
