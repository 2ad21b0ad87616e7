/*
 * Registers a pcap writer with the default boot options, so that a boot hands its USB bus to the
 * writer.
 */
#include "CaptureOption.h"

#include <iostream>

#include "Machine.h"
#include "UsbPcap.h"

namespace cli {

std::unique_ptr<Capture> Capture::Start(const std::string& file, std::string* error) {
    std::unique_ptr<Capture> capture(new Capture);
    capture->writer_ = usb::PcapWriter::Create(file, error);
    if (!capture->writer_) return nullptr;
    usb::PcapWriter* writer = capture->writer_.get();
    machine::Machine::SetDefaultBootOptions({.busReady = [writer](usb::Bus& bus) { writer->Start(bus); }});
    return capture;
}

Capture::~Capture() {
    // Cleared before the writer goes, since the boot option holds a bare pointer to it.
    machine::Machine::SetDefaultBootOptions({});
    std::string error;
    if (writer_ && !writer_->Finish(&error)) std::cerr << "ola440: capture: " << error << "\n";
}

}  // namespace cli
