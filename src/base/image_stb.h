// The stb pieces of the image module behind plain functions, so that the single-file
// libraries compile in one place. Internal to base/image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::image::stb {

// Decodes a BMP file into 8-bit RGBA; false with the reason on failure. The caller has
// checked the size from the header.
bool DecodeBMP(std::string_view bytes, std::vector<uint8_t>& rgba, int& width, int& height, std::string& why);

// Catmull-Rom resampling of tightly packed 8-bit RGBA, alpha-weighted.
bool ResizeCatmullRom(const uint8_t* in, int inWidth, int inHeight, uint8_t* out, int outWidth, int outHeight);

}  // namespace quarnel::image::stb
