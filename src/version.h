// Version constants shown in dialogs and written into settings.
#pragma once

namespace folvane {

inline constexpr const char* VersionStr = "3.1";
inline constexpr const char* GitVersionStr = "3.1";
// Version of the product's settings format.
inline constexpr const char* ConfigVersion = "3.02";

}  // namespace folvane
