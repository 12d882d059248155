#pragma once

#include "MemStream.h"
#include "TempDir.h"
#include "portduino/PortduinoMeshFS.h"

// A node file system over a fresh host directory, removed afterwards.
class MeshRoot : public TempDir {
  public:
    MeshRoot() : TempDir("tilvar-storage") { fs.mountpoint(path().c_str()); }

    PortduinoMeshFS fs;
};
