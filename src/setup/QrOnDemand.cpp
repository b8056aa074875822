// libqrencode, loaded the first time a QR code is drawn (see base/OnDemand.hpp), so the hooks and the
// status line never map it.
#include <qrencode.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kQrencode = "libqrencode.so.4";

}  // namespace

TARNWICK_ON_DEMAND(kQrencode, QRcode*, QRcode_encodeData,
                   (int size, const unsigned char* data, int version, QRecLevel level), (size, data, version, level),
                   nullptr)
TARNWICK_ON_DEMAND(kQrencode, void, QRcode_free, (QRcode * code), (code), )
