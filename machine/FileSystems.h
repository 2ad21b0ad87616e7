// The file systems the machine's volumes mount: registered with the storage stack's recognizer at boot.
#pragma once

namespace nt {
class Kernel;
}

namespace machine {

// FAT when the build has it; without one, the removable volumes answer as unrecognised.
void InstallFileSystems(nt::Kernel& kernel);

// Writes back what every mounted file system still caches, as Windows does before it shuts down; false
// when a medium did not take it.
bool FlushFileSystems(nt::Kernel& kernel);

}  // namespace machine
