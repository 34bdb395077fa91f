// Owning handles over the C objects of libkorvix.
#pragma once

#include <korvix/korvix.h>

#include <memory>

namespace kxcli {

// Ties the release functions of the C objects to std::unique_ptr, so that a handle frees its
// object when it is reset, reassigned or leaves scope; an empty handle calls nothing.
struct SubtractorDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Subtractor = std::unique_ptr<korvix, SubtractorDeleter>;

struct QualityHandleDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};
using QualityHandle = std::unique_ptr<korvix_quality, QualityHandleDeleter>;

struct ImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using Image = std::unique_ptr<zv_image, ImageDeleter>;

}  // namespace kxcli
