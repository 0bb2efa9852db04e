#include <cstdint>
#include <string>

#include "platform/known_folders.h"
#include "settings/settings.h"

namespace velloran {

// 249 upper-case entries, one space apart; "R0*" and "R1*" stand for split-archive parts.
const std::string_view default_capture_extensions =
    "7Z ACE ARJ BZ2 CAB GZ GZIP LHA LZ LZH LZMA R0* R1* RAR TAR TBZ TBZ2 TGZ TXZ XZ Z ZIP ZIPX ZST "
    "AAB APK APKS APPIMAGE APPX APPXBUNDLE BIN CRX DEB DMG EXE IMG IPA ISO JAR MSI MSIX MSIXBUNDLE "
    "MSU OVA PKG RPM SNAP VHD VHDX VMDK XAPK XPI 3G2 3GP ASF AVI DIVX F4V FLV M2TS M4V MKV MOV MP4 "
    "MPE MPEG MPG MTS MXF OGV QT RM RMVB TS VOB WEBM WMV AAC AC3 AIF AIFF AMR APE AU DTS FLAC M4A "
    "M4B M4R MID MIDI MKA MP2 MP3 MPA OGA OGG OPUS RA WAV WMA WV AZW AZW3 CSV DJVU DOC DOCM DOCX DOT "
    "DOTX EPUB FB2 KEY MOBI NUMBERS ODG ODP ODS ODT OXPS PAGES PDF POT POTX PPS PPSX PPT PPTM PPTX "
    "RTF TXT XLS XLSB XLSM XLSX XPS AI ARW AVIF BMP CR2 CR3 DNG EPS GIF HEIC HEIF ICO JFIF JPEG JPG "
    "NEF ORF PNG PSD RAF RAW SVG TIF TIFF WEBP ASS ICS SRT SUB VCF VTT OTF TTF WOFF WOFF2 BLEND DWG "
    "DXF FBX GLB GLTF GPX KML KMZ OBJ SKP STL ACCDB DB MDB SQL SQLITE PSB INDD INDT IDML AEP AEPX "
    "AET PRPROJ PRTL MOGRT XD FLA SWF ABR ASL ATN ACO ASE XMP LRCAT LRTEMPLATE SESX AIT CDR CDT CMX "
    "CPT CDX CSL DES DWF DWFX DWT DGN RVT RFA IPT IAM IDW SLDPRT SLDASM STEP STP IGES IGS SAT 3DS "
    "MAX C4D MA MB SKETCH FIG AFDESIGN AFPHOTO AFPUB XCF KRA CLIP TORRENT";

// Hosts that serve the operating-system vendor's updates: their downloads are never taken
// over by the browser extension.
const std::string_view default_excluded_sites = "download.windowsupdate.com dl.delivery.mp.microsoft.com";

const std::string_view default_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

Settings default_settings() {
  Settings s;
  // Asked anew each time, so a Downloads folder moved by the user is followed.
  s.downloadDir = platform::path_to_text(platform::downloads_folder() / "Velloran");
  s.captureExtensions = default_capture_extensions;
  s.excludedSites = default_excluded_sites;
  s.userAgent = default_user_agent;
  return s;
}

// Characters with the Unicode White_Space property, as UTF-8.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (at >= text.size()) return 0;
  const std::size_t left = text.size() - at;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const std::uint32_t cp = (std::uint32_t{c} << 16) | (std::uint32_t{byte(1)} << 8) | byte(2);
  if (cp == 0xE19A80) return 3;                         // U+1680
  if (cp >= 0xE28080 && cp <= 0xE2808A) return 3;       // U+2000..U+200A
  if (cp == 0xE280A8 || cp == 0xE280A9) return 3;       // U+2028, U+2029
  if (cp == 0xE280AF || cp == 0xE2819F) return 3;       // U+202F, U+205F
  if (cp == 0xE38080) return 3;                         // U+3000
  return 0;
}

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

std::string_view strip_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // From the end: the last character's first byte is the last byte that is not a continuation.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (white_space_length(text, start) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_valid_site_login(const SiteLogin& login) {
  return !strip_white_space(login.site).empty() && !has_line_break(login.site) && !has_line_break(login.user);
}

}  // namespace velloran
