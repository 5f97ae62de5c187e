// Decoding, PNG encoding and resampling of the image module (see image.h).
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/image.h"
#include "base/image_stb.h"

namespace quarnel::image {

namespace {

const uint8_t* u8(std::string_view b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// The pixels for a checked size, zeroed (transparent black).
Image blank(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  // At the limit of 100,000,000 pixels this takes 400,000,000 bytes at once, which is why the
  // decoders check the size before they call it.
  img.rgba.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  return img;
}

// ---- PNG (libpng's simplified interface) ----

Result<Image> decodePNG(std::string_view b) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, b.data(), b.size())) {
    return Fail(fmt::format("png: {}", im.message));
  }
  // The read has begun but will not be finished, so libpng's state must be freed by hand on this
  // path.
  if (auto st = CheckDecodeSize(im.width, im.height); !st) {
    png_image_free(&im);
    return Fail(st.error());
  }
  // Set after the header was read, because beginning the read fills in the file's own format. From
  // here on libpng converts palette, grey and 16-bit files to 8-bit RGBA.
  im.format = PNG_FORMAT_RGBA;
  Image img = blank(static_cast<int>(im.width), static_cast<int>(im.height));
  // A row stride of 0 means rows without padding, which is the layout of Image.
  if (!png_image_finish_read(&im, nullptr, img.rgba.data(), 0, nullptr)) {
    std::string why = im.message;
    png_image_free(&im);
    return Fail("png: " + why);
  }
  return img;
}

// ---- JPEG (libjpeg-turbo; its errors end by longjmp) ----

struct jpegError {
  // Must stay the first member: libjpeg hands back a pointer to this part, and onJPEGError casts
  // it to the whole jpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted into the jpegError
// first, while the codec object is still intact, and the jump then lands in the setjmp of
// decodeJPEGInto or encodeJPEGInto.
void onJPEGError(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void onJPEGMessage(j_common_ptr, int) {}

// The error manager of a decoder or an encoder: a fault jumps back to the caller's setjmp
// with the codec's message in `err`, warnings are dropped. The setjmp itself must stand in the
// frame that uses the codec.
jpeg_error_mgr* jpegErrorManager(jpegError& err) {
  jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJPEGError;
  err.mgr.emit_message = onJPEGMessage;
  return mgr;
}

// 0 on success, 1 on a codec error (message filled), 2 when the size is refused (width and
// height filled). Nothing with a destructor lives in this frame after setjmp.
int decodeJPEGInto(std::string_view b, Image& out, char* message, int64_t& width, int64_t& height) {
  jpeg_decompress_struct cinfo;
  jpegError err;
  // Set before jpeg_create_decompress, since creating the object can already report an error
  // through it.
  cinfo.err = jpegErrorManager(err);
  // Returns 0 when first called and 1 when onJPEGError jumps back, so this branch is the common
  // exit for every codec error below.
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, u8(b), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);
  width = cinfo.image_width;
  height = cinfo.image_height;
  // Only the code 2 and the two numbers leave this frame; decodeJPEG builds the error text from
  // them.
  if (!CheckDecodeSize(width, height)) {
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  // Must come after jpeg_read_header, which sets the default output space, and before
  // jpeg_start_decompress, which fixes it. This libjpeg-turbo extension writes four bytes a pixel
  // with an opaque alpha.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgba.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    // libjpeg advances output_scanline as it delivers rows, so the target is worked out anew from
    // it each time.
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(out.width) * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

Result<Image> decodeJPEG(std::string_view b) {
  Image img;
  char message[JMSG_LENGTH_MAX] = {0};
  int64_t w = 0;
  int64_t h = 0;
  switch (decodeJPEGInto(b, img, message, w, h)) {
    case 0: return img;
    // The size was refused inside decodeJPEGInto; the same check is run again here only to obtain
    // its error.
    case 2: return Fail(CheckDecodeSize(w, h).error());
    default: return Fail(fmt::format("jpeg: {}", message));
  }
}

// ---- GIF (giflib): the first frame, drawn over the logical screen ----

struct memoryReader {
  std::string_view bytes;
  size_t at = 0;
};

// giflib's input callback. It copies what is left when less than len remains, and giflib treats
// the short count as a read failure. at never passes the end of bytes, so the subtraction cannot
// wrap.
int readGIF(GifFileType* g, GifByteType* buf, int len) {
  auto* r = static_cast<memoryReader*>(g->UserData);
  const size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), r->bytes.size() - r->at);
  std::memcpy(buf, r->bytes.data() + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

// giflib's text for its error code; it has none (a null pointer) for a code it does not know,
// such as the 0 a failed call leaves when the failure was not giflib's own.
std::string gifError(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}

// Reads records in file order until the first image descriptor, remembering the transparent index
// from a graphics control extension on the way. The first image is drawn and returned at once, so
// later frames are not read; a file that ends before any image fails.
Result<Image> decodeGIF(std::string_view b) {
  memoryReader reader{b, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&reader, readGIF, &err);
  if (g == nullptr) return Fail("gif: " + gifError(err));
  // Closes the GIF on every return below. The failed lambda reads g->Error while building its
  // result, which happens before this destructor runs.
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  auto failed = [&]() { return Fail("gif: " + gifError(g->Error)); };
  if (g->SWidth <= 0 || g->SHeight <= 0) return Fail("gif: empty logical screen");
  if (auto st = CheckDecodeSize(g->SWidth, g->SHeight); !st) return Fail(st.error());
  // Palette indices are never negative, so -1 matches no pixel until an extension names a
  // transparent index.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return failed();
    if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return failed();
      // ext[0] is the length of the block and the data starts at ext[1]; a control block needs
      // four bytes of it.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read up to the null pointer that ends them, otherwise
      // the next record would be looked for in the middle of this extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return failed();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return failed();
    const GifImageDesc& desc = g->Image;
    // The frame's own colour table goes before the one shared by the file; either may be absent.
    const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
    if (colors == nullptr) return Fail("gif: no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return Fail("gif: empty frame");
    // A frame may be wider or taller than the logical screen, so its size is checked apart from
    // the screen's before line is allocated.
    if (auto st = CheckDecodeSize(desc.Width, desc.Height); !st) return Fail(st.error());
    Image img = blank(g->SWidth, g->SHeight);
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    auto drawRow = [&](int y) {
      const int cy = desc.Top + y;
      if (cy < 0 || cy >= img.height) return;
      for (int x = 0; x < desc.Width; ++x) {
        const int index = line[static_cast<size_t>(x)];
        const int cx = desc.Left + x;
        // Skipped pixels keep the zeroes from blank and so stay transparent. This covers the
        // transparent index, an index beyond the colour table and the parts of a frame that hang
        // over the screen.
        if (index == transparent || index >= colors->ColorCount || cx < 0 || cx >= img.width) continue;
        uint8_t* px = img.rgba.data() + (static_cast<size_t>(cy) * static_cast<size_t>(img.width) + cx) * 4;
        px[0] = colors->Colors[index].Red;
        px[1] = colors->Colors[index].Green;
        px[2] = colors->Colors[index].Blue;
        px[3] = 255;
      }
    };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      // Interlaced rows arrive in four passes. For a height of 10 these are rows 0 and 8, then 4,
      // then 2 and 6, then 1, 3, 5, 7 and 9. Each row is drawn where it belongs, so the order does
      // not show in the result.
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return failed();
          drawRow(y);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return failed();
        drawRow(y);
      }
    }
    return img;
  }
}

// ---- TIFF (libtiff over the bytes in memory) ----

struct tiffMemory {
  std::string_view bytes;
  toff_t at = 0;
};

// The position is compared with the end before the subtraction, because tiffSeek may have moved it
// past the last byte; such a read delivers nothing.
tsize_t tiffRead(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<tiffMemory*>(h);
  if (size <= 0 || m->at >= m->bytes.size()) return 0;
  const size_t n = std::min(static_cast<size_t>(size), static_cast<size_t>(m->bytes.size() - m->at));
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<tiffMemory*>(h);
  // SEEK_CUR and SEEK_END choose their base, anything else counts from the start. The position is
  // not clamped to the data.
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  m->at = base + off;
  return m->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<tiffMemory*>(h)->bytes.size(); }
// Returning 0 says that no mapping is available, so libtiff gets its data through tiffRead.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

// libtiff reports through process-wide handlers: the last error of this thread is kept here
// and warnings are dropped.
thread_local std::string tiffLastError;
void onTIFFError(const char* module, const char* format, va_list ap) {
  char buf[512];
  // vsnprintf cuts a message longer than 511 characters to fit the buffer.
  std::vsnprintf(buf, sizeof buf, format, ap);
  tiffLastError = module != nullptr && *module != '\0' ? std::string(module) + ": " + buf : buf;
}

Result<Image> decodeTIFF(std::string_view b) {
  // The handlers belong to the whole process, so they are installed once, by whichever thread
  // decodes a TIFF first.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(onTIFFError);
    TIFFSetWarningHandler(nullptr);
  });
  // Cleared for each decode, otherwise a failure without a message of its own would report the
  // error of an earlier file on this thread.
  tiffLastError.clear();
  tiffMemory m{b, 0};
  TIFF* t = TIFFClientOpen("image", "rm", &m, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap);
  auto failed = [&](std::string_view what) {
    // libtiff's own message is preferred; what is used only when it left none.
    return Fail(fmt::format("tiff: {}", tiffLastError.empty() ? std::string(what) : tiffLastError));
  };
  if (t == nullptr) return failed("cannot read the header");
  // Declared after m, so the TIFF is closed while the memory its callbacks use still exists.
  struct closer {
    TIFF* t;
    ~closer() { TIFFClose(t); }
  } close{t};
  uint32_t w = 0;
  uint32_t h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // Both stay 0 when their tag is missing, so an absent size and a declared size of zero end here
  // alike.
  if (w == 0 || h == 0) return failed("missing image size");
  if (auto st = CheckDecodeSize(w, h); !st) return Fail(st.error());
  // The samples of a row as stored: a header may declare thousands of samples a pixel, and
  // libtiff would then take gigabytes for a picture a few pixels wide. Sixteen bytes a pixel
  // (four 32-bit samples) is more than any picture this decoder draws needs.
  const uint64_t rowBytes = TIFFScanlineSize64(t);
  // For a width of 10 a row may take up to 160 bytes; ordinary 8-bit RGBA needs 40.
  if (rowBytes == 0 || rowBytes > static_cast<uint64_t>(w) * 16) {
    return failed(fmt::format("{} bytes a row for {} pixels", rowBytes, w));
  }
  Image img = blank(static_cast<int>(w), static_cast<int>(h));
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // Asks for the top row first, as Image stores it; libtiff's plain RGBA call would start at the
  // bottom. The final 0 tells libtiff to carry on after an error in the data where it can.
  if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return failed("cannot decode");
  // Each raster word packs four channels; the TIFFGet macros take them apart by value, so the
  // result does not depend on the machine's byte order.
  for (size_t i = 0; i < raster.size(); ++i) {
    img.rgba[i * 4] = static_cast<uint8_t>(TIFFGetR(raster[i]));
    img.rgba[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
    img.rgba[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
    img.rgba[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(raster[i]));
  }
  return img;
}

// ---- WebP and BMP ----

// The first frame of an animated WebP, drawn over its canvas (libwebpdemux).
Result<Image> decodeAnimatedWebP(std::string_view b) {
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return Fail("webp: cannot decode");
  // Chooses RGBA that is not premultiplied, which is what Image holds.
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPData data{u8(b), b.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
  if (dec == nullptr) return Fail("webp: invalid animation");
  // Deletes the decoder on every return below. The frame buffer belongs to the decoder, so its
  // pixels have to be copied out before that.
  struct closer {
    WebPAnimDecoder* d;
    ~closer() { WebPAnimDecoderDelete(d); }
  } close{dec};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info)) return Fail("webp: invalid animation");
  if (auto st = CheckDecodeSize(info.canvas_width, info.canvas_height); !st) return Fail(st.error());
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderHasMoreFrames(dec) || !WebPAnimDecoderGetNext(dec, &frame, &timestamp) || frame == nullptr) {
    return Fail("webp: cannot decode the first frame");
  }
  Image img = blank(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height));
  // The decoder returns the full canvas, not just the frame's rectangle, so its size equals that
  // of img.rgba and one copy is enough.
  std::memcpy(img.rgba.data(), frame, img.rgba.size());
  return img;
}

Result<Image> decodeWebP(std::string_view b) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(u8(b), b.size(), &features) != VP8_STATUS_OK) return Fail("webp: invalid format");
  // The plain libwebp decoder handles still pictures only, so animated files take the path through
  // the demuxer.
  if (features.has_animation) return decodeAnimatedWebP(b);
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(u8(b), b.size(), &w, &h)) return Fail("webp: invalid format");
  if (auto st = CheckDecodeSize(w, h); !st) return Fail(st.error());
  Image img = blank(w, h);
  // libwebp writes straight into the image: the buffer's size bounds the output, and w * 4 is the
  // distance between rows.
  if (WebPDecodeRGBAInto(u8(b), b.size(), img.rgba.data(), img.rgba.size(), w * 4) == nullptr) {
    return Fail("webp: cannot decode");
  }
  return img;
}

Result<Image> decodeBMP(std::string_view b) {
  // The header probe supplies the size to check, since stb::DecodeBMP fills in the image's
  // dimensions only as it decodes.
  const HeaderInfo info = ProbeHeader(b);
  if (info.format != "bmp") return Fail("bmp: invalid header");
  if (auto st = CheckDecodeSize(info.width, info.height); !st) return Fail(st.error());
  if (b.size() > static_cast<size_t>(INT32_MAX)) return Fail("bmp: file too large");
  Image img;
  std::string why;
  if (!stb::DecodeBMP(b, img.rgba, img.width, img.height, why)) return Fail("bmp: " + why);
  return img;
}

// The format by signature, "" when unknown.
std::string sniffFormat(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (b.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.starts_with("BM")) return "bmp";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  // The explicit length keeps the zero byte in the comparison; a plain literal would end before
  // it.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return "tiff";
  return "";
}

}  // namespace

Status CheckDecodeSize(int64_t width, int64_t height) {
  // The sides are tested first, so the product is formed only from sides within the limit.
  // 20000x5000 is exactly 100,000,000 pixels and passes, 20000x5001 does not. Zero passes too, so
  // callers test for empty sizes themselves.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return Fail(fmt::format("图片尺寸过大: {}x{}", width, height));
  }
  return Ok();
}

Result<Image> DecodeAs(std::string_view bytes, std::string_view format) {
  // The size the header declares is checked before a codec sees the data: some read on to
  // later chunks first, and a short file declaring a huge picture must cost nothing.
  if (const HeaderInfo h = ProbeHeader(bytes); h.format == format) {
    // When the probe finds no size or another format, this check is skipped, and the decoder's own
    // check decides.
    if (auto st = CheckDecodeSize(h.width, h.height); !st) return Fail(st.error());
  }
  if (format == "png") return decodePNG(bytes);
  if (format == "jpeg") return decodeJPEG(bytes);
  if (format == "gif") return decodeGIF(bytes);
  if (format == "bmp") return decodeBMP(bytes);
  if (format == "tiff") return decodeTIFF(bytes);
  if (format == "webp") return decodeWebP(bytes);
  return Fail("image: unknown format");
}

// The string from sniffFormat lives until the call has returned, so the view DecodeAs takes of it
// stays valid.
Result<Image> Decode(std::string_view bytes) { return DecodeAs(bytes, sniffFormat(bytes)); }

Result<std::string> EncodePNG(const Image& img) {
  // The encoder reads width * height * 4 bytes through a bare pointer, so a pixel buffer of any
  // other length is refused first.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Fail("png: invalid image");
  }
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = static_cast<png_uint_32>(img.width);
  im.height = static_cast<png_uint_32>(img.height);
  im.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed; the second call below writes into a
  // string of that size.
  if (!png_image_write_to_memory(&im, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) {
    return Fail(fmt::format("png: {}", im.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&im, out.data(), &size, 0, img.rgba.data(), 0, nullptr)) {
    return Fail(fmt::format("png: {}", im.message));
  }
  // The second call sets size to the bytes actually written, and the string is fitted to it.
  out.resize(size);
  return out;
}

namespace {

// 0 on success, 1 on a codec error (message filled). Nothing with a destructor lives in this
// frame after setjmp; the output buffer is libjpeg's until jpeg_destroy_compress.
int encodeJPEGInto(const Image& img, int quality, unsigned char** buf, unsigned long* size, char* message) {
  jpeg_compress_struct cinfo;
  jpegError err;
  cinfo.err = jpegErrorManager(err);
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates and grows the output itself; buf and size describe the complete file only
  // after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so it is set before them. The quality comes after,
  // because the defaults would overwrite its tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast is needed only because libjpeg declares its rows as writable; compressing reads
    // them.
    JSAMPROW row = const_cast<JSAMPROW>(img.rgba.data() + static_cast<size_t>(cinfo.next_scanline) *
                                                                static_cast<size_t>(img.width) * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// Go's colour model: an 8-bit channel premultiplied by an 8-bit alpha through 16 bits.
uint8_t premultiply(uint8_t c, uint8_t a) {
  const uint32_t c16 = c * 0x101u;
  const uint32_t a16 = a * 0x101u;
  // The largest product, 65535 * 65535, still fits 32 bits. With c = 200 and a = 128, 51400 *
  // 32896 / 65535 is 25800, and its high byte is 100. An alpha of 255 leaves c unchanged and 0
  // gives black.
  return static_cast<uint8_t>((c16 * a16 / 0xffffu) >> 8);
}

}  // namespace

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Fail("jpeg: invalid image");
  }
  // A quality out of range is pulled to the nearest limit instead of failing: 0 becomes 1 and 150
  // becomes 100.
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {0};
  const int rc = encodeJPEGInto(img, quality, &buf, &size, message);
  std::string out;
  if (rc == 0 && buf != nullptr) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (rc != 0) return Fail(fmt::format("jpeg: {}", message));
  return out;
}

Result<Image> ScaleNearest(const Image& img, int width, int height) {
  if (img.width <= 0 || img.height <= 0 || width <= 0 || height <= 0) return Fail("image: empty size");
  if (auto st = CheckDecodeSize(width, height); !st) return Fail(st.error());
  Image out = blank(width, height);
  for (int y = 0; y < height; ++y) {
    // Multiplied in 64 bits, as two large sides exceed an int. Scaling 3 rows to 6 maps row 5 to 5
    // * 3 / 6 = 2; since y is below height, the result stays below img.height.
    const int64_t sy = static_cast<int64_t>(y) * img.height / height;
    for (int x = 0; x < width; ++x) {
      const int64_t sx = static_cast<int64_t>(x) * img.width / width;
      const uint8_t* s = img.rgba.data() + (static_cast<size_t>(sy) * img.width + static_cast<size_t>(sx)) * 4;
      uint8_t* d = out.rgba.data() + (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4;
      d[0] = premultiply(s[0], s[3]);
      d[1] = premultiply(s[1], s[3]);
      d[2] = premultiply(s[2], s[3]);
      d[3] = s[3];
    }
  }
  return out;
}

Result<Image> Resize(const Image& img, int width, int height) {
  if (img.width <= 0 || img.height <= 0 || width <= 0 || height <= 0) return Fail("image: empty size");
  if (auto st = CheckDecodeSize(width, height); !st) return Fail(st.error());
  // Allocated only after both sizes have been checked; stb::ResizeCatmullRom then fills it in
  // place.
  Image out = blank(width, height);
  if (!stb::ResizeCatmullRom(img.rgba.data(), img.width, img.height, out.rgba.data(), width, height)) {
    return Fail("image: resampling failed");
  }
  return out;
}

Result<Image> ScaleSquare(const Image& img, int side) {
  if (img.width <= 0 || img.height <= 0 || side <= 0) return Fail("image: empty size");
  // The longer side fills the square; the shorter keeps the proportion (at least 1 pixel).
  const double scale = static_cast<double>(side) / std::max(img.width, img.height);
  // Rounds to the nearest pixel. For side 32, 100x50 has scale 0.32 and becomes 32x16; 1000x10
  // would get a height of 0 and is raised to 1.
  const int w = std::max(1, static_cast<int>(img.width * scale + 0.5));
  const int h = std::max(1, static_cast<int>(img.height * scale + 0.5));
  // The cap at side keeps a rounded-up value from leaving the square, which the row copies below
  // rely on.
  auto scaled = Resize(img, std::min(w, side), std::min(h, side));
  if (!scaled) return scaled;
  Image square = blank(side, side);
  // Half of the free space goes before the image. An odd pixel ends up on the right or at the
  // bottom: 17 spare rows become 8 above and 9 below.
  const int left = (side - scaled->width) / 2;
  const int top = (side - scaled->height) / 2;
  for (int y = 0; y < scaled->height; ++y) {
    // Copies one scaled row at a time, since a row of the square is side pixels long and starts
    // left pixels earlier.
    std::memcpy(square.rgba.data() + (static_cast<size_t>(top + y) * side + left) * 4,
                scaled->rgba.data() + static_cast<size_t>(y) * scaled->width * 4, static_cast<size_t>(scaled->width) * 4);
  }
  return square;
}

}  // namespace quarnel::image

namespace quarnel::image {

Result<Image> Crop(const Image& img, int left, int top, int right, int bottom) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Fail("image: empty size");
  }
  // right and bottom are exclusive, so they may equal the image's size: 2,1-5,3 selects 3x2
  // pixels. Together these tests keep every row copied below inside the source.
  if (left < 0 || top < 0 || right > img.width || bottom > img.height || left >= right || top >= bottom) {
    return Fail(fmt::format("image: crop {},{}-{},{} outside {}x{}", left, top, right, bottom, img.width, img.height));
  }
  Image out = blank(right - left, bottom - top);
  const size_t rowBytes = static_cast<size_t>(out.width) * 4;
  for (int y = 0; y < out.height; ++y) {
    // Source rows are img.width pixels apart. In an image 10 wide with left 2 and top 1, the first
    // row starts at pixel 12, which is byte 48.
    std::memcpy(out.rgba.data() + static_cast<size_t>(y) * rowBytes,
                img.rgba.data() + (static_cast<size_t>(top + y) * img.width + left) * 4, rowBytes);
  }
  return out;
}

}  // namespace quarnel::image
