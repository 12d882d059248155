#pragma once

#include "Packet.h"

namespace mesh {

// Remembers recently handled packets so each is processed at most once.
class MeshTables {
  public:
    virtual bool wasSeen(const Packet *packet) = 0;
    virtual void markSeen(const Packet *packet) = 0;
    virtual void clear(const Packet *packet) = 0;
};

}  // namespace mesh
