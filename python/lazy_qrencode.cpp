// libqrencode, which only the QR code functions of the Python module use, opens on
// their first call.
#include <qrencode.h>

#include "core/lazy_import.h"

ZARN_LAZY_IMPORT(ZARN_SONAME_QRENCODE, QRcode_encodeData, 4)
ZARN_LAZY_IMPORT(ZARN_SONAME_QRENCODE, QRcode_free, 1)
