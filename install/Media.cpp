// The driver folder of the setup media: the product's INF files and its driver images. The images are
// placeholders of the right names; what runs is the kernel's image of the same service.
#include "Kernel.h"
#include "Setup.h"

namespace setup {

namespace {

constexpr char kPlayerInf[] =
    R"INF(; Vantrel VRZ-OLA 440 Mini-MP3-Player: the player, its recovery mode and the SCSI host adapter.
[Version]
Signature="$CHICAGO$"
Class=VOLA440
ClassGuid={25A71044-734A-47FA-9A55-240DF00ADD65}
Provider=%Vantrel%
DriverVer=03/14/2003,1.0.2.0

[ClassInstall]
AddReg=ClassAddReg
[ClassInstall32]
AddReg=ClassAddReg
[ClassAddReg]
HKR,,,,%ClassName%

[Manufacturer]
%Vantrel%=Vantrel

[Vantrel]
%Player%=Kvusb.Install,USB\Vid_066F&Pid_3400
%Player%=Kvusb.Install,USB\Vid_066F&Pid_3410
%Player%=Kvusb.Install,USB\Class_FF&SubClass_00&Prot_00
%Player%=Kvusb.Install,USB\Class_FF&SubClass_01&Prot_00
%Recovery%=KvMp3Rec.Install,USB\Vid_066F&Pid_3400&Rev_0000
%Recovery%=KvMp3Rec.Install,USB\Vid_066F&Pid_3410&Rev_0000
%Adapter%=Kvscsi.Install,VRZ-OLA_440\VEN_066F&DEV_80CD

[Kvusb.Install]
CopyFiles=Kvusb.Files
[Kvusb.Install.NT.Services]
AddService=Kvusb,2,Kvusb.Service
[Kvusb.Service]
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\kvusb.sys

[KvMp3Rec.Install]
CopyFiles=KvMp3Rec.Files
[KvMp3Rec.Install.NT.Services]
AddService=KvMp3Rec,2,KvMp3Rec.Service
[KvMp3Rec.Service]
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\KvMp3Rec.sys

[Kvscsi.Install]
CopyFiles=Kvscsi.Files
[Kvscsi.Install.NT.Services]
AddService=kvscsi,2,Kvscsi.Service
[Kvscsi.Service]
ServiceType=1
StartType=3
ErrorControl=1
LoadOrderGroup=SCSI miniport
ServiceBinary=%12%\kvscsi.sys

[Kvusb.Files]
kvusb.sys
[KvMp3Rec.Files]
KvMp3Rec.sys
[Kvscsi.Files]
kvscsi.sys

[Strings]
Vantrel="Vantrel"
ClassName="VRZ-OLA 440 Players"
Player="Vantrel VRZ-OLA 440 Mini-MP3-Player"
Recovery="Vantrel VRZ-OLA 440 Mini-MP3-Player (Recovery)"
Adapter="Vantrel VRZ-OLA 440 SCSI Host Adapter"
)INF";

constexpr char kInterfaceInf[] =
    R"INF(; Vantrel VRZ-OLA 440 Mini-MP3-Player: the vendor interface of the mass-storage player.
[Version]
Signature="$Windows NT$"
Class=VOLA440MSC
ClassGuid={FA95F0EB-ABCB-438F-9399-694893AE58FB}
Provider=%Vantrel%
DriverVer=03/14/2003,1.0.2.0

[Manufacturer]
%Vantrel%=Vantrel

[Vantrel]
%Interface%=KvMscDrv.Install,USB\Vid_066F&Pid_3400&MI_01
%Interface%=KvMscDrv.Install,USB\Vid_066F&Pid_3410&MI_01
%Interface%=KvMscDrv.Install,USB\Vid_066F&Pid_3400&Rev_0001
%Interface%=KvMscDrv.Install,USB\Vid_066F&Pid_3410&Rev_0001

[KvMscDrv.Install]
CopyFiles=KvMscDrv.Files
[KvMscDrv.Install.NT.Services]
AddService=KvMscDrv,2,KvMscDrv.Service
[KvMscDrv.Service]
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\KvMscDrv.sys

[KvMscDrv.Files]
KvMscDrv.sys

[Strings]
Vantrel="Vantrel"
Interface="Vantrel VRZ-OLA 440 Mini-MP3-Player Interface"
)INF";

NTSTATUS FilterDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    // The filter attaches to nothing the player's drives need; loading is all it does here.
    return STATUS_SUCCESS;
}

}  // namespace

const std::vector<MediaFile>& DriverMediaFiles() {
    static const std::vector<MediaFile> files = {
        {"vola440.inf", kPlayerInf}, {"vola440m.inf", kInterfaceInf}, {"kvusb.sys", "MZ"},
        {"KvMp3Rec.sys", "MZ"},      {"KvMscDrv.sys", "MZ"},          {"kvscsi.sys", "MZ"},
        {"kvscsi.mpd", "MZ"},        {kFilterFileName, "MZ"},
    };
    return files;
}

void RegisterFilterDriverImage(nt::Kernel& kernel) {
    kernel.RegisterDriverImage(kFilterService, FilterDriverEntry);
}

}  // namespace setup
