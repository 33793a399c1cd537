#pragma once
// The library's logging categories: one per component class of the
// reception, framing, serving and relay layers, plus the converter. All of
// them exist in log4cxx's repository from the moment the library is loaded,
// so the host can list and set them before any relay runs; each component's
// static logger is made over the same category.

#include <array>

namespace Veltora {

extern const std::array<const char*, 40> LOGGER_CATEGORIES;

} // namespace Veltora
