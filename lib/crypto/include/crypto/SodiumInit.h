#pragma once

namespace crypto {

// libsodium must be initialised once before use; cheap after the first call.
void ensureSodium();

}  // namespace crypto
