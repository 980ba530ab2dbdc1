// WMI classes of this platform: JSON files under the platform root, at
// wmi/<namespace>/<Class>.json (the namespace's "\" as folder levels, names
// without case), each an array of instance objects. Win32_LogicalDisk and
// Win32_OperatingSystem are live when no file stands in for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zarn::platform {

// Instances of a class; false when the class is unknown in the namespace.
// Win32_LogicalDisk: one instance per mounted disk file system (Name and DeviceID
// the mount point, DriveType 3, FileSystem, Size and FreeSpace as decimal texts).
// In a stand-in file an instance's "_path" member fills Size and FreeSpace from
// that folder. Win32_OperatingSystem: Caption, Name, Version, BuildNumber,
// OSArchitecture, CSName from os-release (the root's etc/os-release first) and uname.
bool WmiClassInstances(const std::string& nameSpace, const std::string& className,
                       nlohmann::ordered_json& instances);

}  // namespace zarn::platform
