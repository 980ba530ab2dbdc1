// The taskbar's pinned list, file-backed: <platform root>/taskbar_pins.json holds
// an array of {"name": display name, "path": file path}.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

struct PinnedItem {
  std::string name, path;
};

// False when the list cannot be read (a missing file is an empty list).
bool ReadPinnedItems(std::vector<PinnedItem>& items);
// False when the list cannot be written.
bool WritePinnedItems(const std::vector<PinnedItem>& items);

}  // namespace zarn::platform
