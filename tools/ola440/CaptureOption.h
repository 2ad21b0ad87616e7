// The global --capture FILE.pcap: every USB transaction of the run, on every machine the run boots, as a
// pcap file in the USBPcap link type.
#pragma once

#include <memory>
#include <string>

namespace usb {
class PcapWriter;
}

namespace cli {

class Capture {
  public:
    // Opens the file and has every later boot of this run attach it to the machine's bus. Null with the
    // reason in *error.
    static std::unique_ptr<Capture> Start(const std::string& file, std::string* error);
    // Stops attaching and closes the file (a failed write is reported on stderr).
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

  private:
    Capture() = default;
    std::unique_ptr<usb::PcapWriter> writer_;
};

}  // namespace cli
