#pragma once

// Little-endian field access for the client's request and reply payloads.

#include <cstddef>
#include <cstdint>

#include "ByteOrder.h"

namespace meshcli {

using mesh::readLE16;
using mesh::readLE32;
using mesh::writeLE16;
using mesh::writeLE32;

}  // namespace meshcli
