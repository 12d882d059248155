// The control interface's time commands (docs/ether-control.md): time, pause, resume, step,
// go, until and speed, over EtherServer's time control.
#pragma once

namespace quorrel {

class EtherControl;
class EtherServer;

void addTimeCommands(EtherControl &control, EtherServer &server);

}  // namespace quorrel
