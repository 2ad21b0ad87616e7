#include "SuitePrograms.h"

#include "FormatPrograms.h"
#include "InstallParams.h"
#include "InstalledSuite.h"
#include "Module.h"
#include "Registry.h"
#include "Setup.h"
#include "UpdatePrograms.h"
#include "kvinstall.h"

namespace machine {

const std::vector<std::string>& SuiteImageFiles() {
    static const std::vector<std::string> files = {"KvUsbMscFormat.exe", "KvMp3Format.exe",
                                                   "KvUsbMscUpgrade.exe", "KvMp3Upgrade.exe", "KvMp3.dll"};
    return files;
}

void RegisterSuiteModules(win32::System& system) {
    std::string folder =
        system.Registry()
            .GetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue)
            .value_or(kDefaultInstallFolder);
    RegisterFormatPrograms(system, folder);
    RegisterUpdatePrograms(system, folder);
    // The programs link the library; as a module it is what GetModuleHandle and LoadLibrary find.
    win32::ModuleImage library;
    library.fileName = "KvMp3.dll";
    library.folder = folder;
    win32::RegisterModule(system, std::move(library));
    // Setup runs from its media and from the uninstall folder; the uninstaller from the Start menu. The
    // installer library is found by its name beside whichever setup loads it.
    std::string setupFolder =
        system.Registry()
            .GetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kUninstallFolderValue)
            .value_or(kDefaultUninstallFolder);
    win32::RegisterModule(system, setup::SetupImage(setupFolder));
    win32::RegisterModule(system, setup::UninstallerImage(""));
    win32::RegisterModule(system, kvinstall::ModuleImage(""));
    win32::ModuleImage shell;
    shell.fileName = "shell32.dll";
    shell.folder = system.IsNt() ? "C:\\WINDOWS\\SYSTEM32" : "C:\\WINDOWS\\SYSTEM";
    win32::RegisterModule(system, std::move(shell));
}

}  // namespace machine
