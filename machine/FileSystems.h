// The file systems the machine's volumes mount: registered with the storage stack's recognizer at boot.
#pragma once

namespace nt {
class Kernel;
}

namespace machine {

// FAT when the build has it; without one, the removable volumes answer as unrecognised.
void InstallFileSystems(nt::Kernel& kernel);

}  // namespace machine
