/*
 * Turns one player's settings from a JSON description into a PlayerSettings and back. Reading
 * starts from the struct's defaults and lets each key present overwrite its field. All nested
 * readers share one error string, so the first problem stops further values from being taken and
 * is the one reported. Only a document that reads without error goes on to the range checks, and
 * the caller gets either complete settings or none. The writer emits the same keys and special
 * words the reader accepts, so the two halves must change together.
 */
#include "PlayerSettings.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "DccEngine.h"

namespace player {

using nlohmann::json;

// The reader compares against these same two words and also starts from this result when the key
// is absent, so a changed spelling here must be changed in PlayerSettingsFromJson too.
const char* ToString(Personality personality) {
    return personality == Personality::MassStorage ? "massStorage" : "vendor";
}

// Checks stop at the first value that fails, so only one reason is given. A null error is allowed
// and just loses the text.
bool ValidateSettings(const PlayerSettings& s, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (s.chip != 3400 && s.chip != 3410)
        return fail("chip must be 3400 or 3410, not " + std::to_string(s.chip));
    if (s.batteryLevel > 100)
        return fail("batteryLevel is a percentage, not " + std::to_string(s.batteryLevel));
    if (s.mediaSerial.size() > kMaxMediaSerial) {
        return fail("mediaSerial is longer than " + std::to_string(kMaxMediaSerial) + " bytes");
    }
    // A size code with no geometry has no block or page layout to simulate. The message lists the
    // accepted range from the constants.
    if (!GeometryForSizeCode(s.flash.sizeCode)) {
        return fail("sizeCode " + std::to_string(s.flash.sizeCode) + " is not modelled; size codes " +
                    std::to_string(kFirstFlashSizeCode) + " to " + std::to_string(kLastFlashSizeCode) +
                    " are");
    }
    if (s.flash.programsPerPage == 0) return fail("programsPerPage must be at least 1");
    // Zero is accepted for settle and restart, but abandon has to be above zero.
    if (s.timing.settle < 0 || s.timing.restart < 0 || s.timing.abandon <= 0)
        return fail("timing values must be positive");
    // The card check writes its own reason straight into the caller's string, so it does not go
    // through fail.
    if (!ValidateCardConfig(s.card, error)) return false;
    return true;
}

namespace {

// A whole number that is not negative, however the JSON value holds it.
bool AsUnsigned(const json& v, uint64_t& out) {
    // The JSON library keeps signed and unsigned integers apart: parsed text such as 5 is held as
    // unsigned, while a value built in code from an int is signed. Both are accepted; a fraction
    // such as 5.0 is not, as it is held as a float.
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    // is_number_integer is also true for unsigned values, but those have returned above, so
    // reading an int64_t here cannot wrap a large one.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v.get<int64_t>());
        return true;
    }
    return false;
}

// Reads one JSON object field by field and refuses keys nobody asked for.
class ObjectReader {
  public:
    // Keeps references to the JSON object and to the error string, so both must outlive the
    // reader. The path is a prefix ending in a dot, such as "card.", or empty for the whole
    // document.
    ObjectReader(const json& object, std::string path, std::string& error)
        : j_(object), path_(std::move(path)), error_(error) {
        if (!j_.is_object()) Fail("must be an object");
    }

    // Tells about the whole document, not just this object, because the error string is shared
    // with the outer and inner readers.
    bool Ok() const { return error_.empty(); }

    // An absent key leaves out as it was, which is how defaults survive. The cast would silently
    // drop high bits, so max must fit in T: a 16-bit field passes 0xFFFF, and 65536 is then
    // refused instead of becoming 0.
    template <class T>
    void Number(const char* key, T& out, uint64_t max = UINT64_MAX) {
        const json* v = Take(key);
        if (!v) return;
        uint64_t value = 0;
        if (!AsUnsigned(*v, value) || value > max)
            return Fail(key, "must be a whole number up to " + std::to_string(max));
        out = static_cast<T>(value);
    }
    void Bool(const char* key, bool& out) {
        const json* v = Take(key);
        if (!v) return;
        if (!v->is_boolean()) return Fail(key, "must be true or false");
        out = v->get<bool>();
    }
    void String(const char* key, std::string& out) {
        const json* v = Take(key);
        if (!v) return;
        if (!v->is_string()) return Fail(key, "must be a string");
        out = v->get<std::string>();
    }
    // A number, or the word that stands for `special`.
    void NumberOr(const char* key, uint32_t& out, const char* word, uint32_t special) {
        // The number equal to special is refused and can only be given as the word, so a plain
        // number never takes on the special meaning by accident. Because special is 32 bits wide,
        // the bound also makes the cast lossless.
        const json* v = Take(key);
        if (!v) return;
        if (v->is_string() && v->get<std::string>() == word) {
            out = special;
            return;
        }
        uint64_t value = 0;
        if (!AsUnsigned(*v, value) || value >= special)
            return Fail(key, std::string("must be a number or \"") + word + "\"");
        out = static_cast<uint32_t>(value);
    }
    // Runs read on a nested object, then refuses the keys it did not ask for. If the key is absent
    // read is not called at all, so work done inside it, such as unit conversion, must not be
    // needed for the defaults.
    void Object(const char* key, const std::function<void(ObjectReader&)>& read) {
        const json* v = Take(key);
        if (!v || !Ok()) return;
        ObjectReader inner(*v, path_ + key + ".", error_);
        if (inner.Ok()) read(inner);
        if (inner.Ok()) inner.Finish();
    }
    template <class T>
    void Array(const char* key, std::vector<T>& out, const std::function<void(ObjectReader&, T&)>& read) {
        const json* v = Take(key);
        if (!v || !Ok()) return;
        if (!v->is_array()) return Fail(key, "must be an array");
        // A list in the document replaces the list already in out; it does not add to it.
        out.clear();
        for (size_t i = 0; i < v->size() && Ok(); ++i) {
            // The index goes into the path, so a bad page in the third flip is reported as
            // "faults.readFlips[2].page must be ...".
            ObjectReader element((*v)[i], path_ + key + "[" + std::to_string(i) + "].", error_);
            T item{};
            if (element.Ok()) read(element, item);
            if (element.Ok()) element.Finish();
            // A half-read item is added too, but the error ends the loop and
            // PlayerSettingsFromJson then returns no settings.
            out.push_back(item);
        }
    }
    // Like Array but for bare numbers. Order and duplicates are kept, and an error names the list,
    // not the element.
    void NumberArray(const char* key, std::vector<uint32_t>& out) {
        const json* v = Take(key);
        if (!v || !Ok()) return;
        if (!v->is_array()) return Fail(key, "must be an array of block numbers");
        out.clear();
        for (const json& e : *v) {
            uint64_t value = 0;
            if (!AsUnsigned(e, value) || value > UINT32_MAX)
                return Fail(key, "must be an array of block numbers");
            out.push_back(static_cast<uint32_t>(value));
        }
    }
    // Must come after every field has been asked for, since a key counts as known only once Take
    // has seen it. An earlier error makes this do nothing, so that the first message stands.
    void Finish() {
        if (!Ok() || !j_.is_object()) return;
        for (const auto& [key, value] : j_.items()) {
            if (!seen_.count(key)) return Fail(key.c_str(), "is not a setting");
        }
    }
    // Public so that callers can refuse a value of the right type with the wrong content, such as
    // an unknown word. Later failures do not replace the first.
    void Fail(const char* key, const std::string& what) {
        if (Ok()) error_ = path_ + key + " " + what;
    }

  private:
    // Reports the object itself instead of one of its keys. The path loses its final dot, so
    // "card." gives "card must be an object"; the empty path of the outermost object gives "player
    // settings must be an object".
    void Fail(const std::string& what) {
        if (Ok())
            error_ = (path_.empty() ? std::string("player settings") : path_.substr(0, path_.size() - 1)) +
                     " " + what;
    }
    // Each field reader goes through here. The key is recorded first, even when it is absent. A
    // key present with the value null is not treated as absent: it is returned, and the caller's
    // type check refuses it.
    const json* Take(const char* key) {
        seen_.insert(key);
        if (!Ok() || !j_.is_object()) return nullptr;
        auto it = j_.find(key);
        // Points into the document itself, so nothing is copied and the pointer lasts as long as
        // the document does.
        return it == j_.end() ? nullptr : &*it;
    }

    const json& j_;
    std::string path_;
    std::string& error_;
    std::set<std::string> seen_;
};

// Supplies the words for writing and the starting word for reading, so these must match the
// comparisons in ReadFaults.
const char* AreaName(FlipArea area) {
    switch (area) {
        case FlipArea::Spare:
            return "spare";
        case FlipArea::Page:
            return "page";
        default:
            return "data";
    }
}

// Each list element starts from its struct's own defaults, so fields left out of one fault keep
// those values.
void ReadFaults(ObjectReader& r, NandFaultPlan& plan) {
    r.Number("seed", plan.seed);
    r.NumberArray("factoryBadBlocks", plan.factoryBadBlocks);
    r.Array<EraseFault>("eraseFaults", plan.eraseFaults, [](ObjectReader& e, EraseFault& f) {
        e.Number("block", f.block, UINT32_MAX);
        e.Number("afterErases", f.afterErases, UINT32_MAX);
    });
    r.Array<ProgramFault>("programFaults", plan.programFaults, [](ObjectReader& e, ProgramFault& f) {
        e.Number("block", f.block, UINT32_MAX);
        e.NumberOr("page", f.page, "any", kAnyPage);
        e.Number("afterPrograms", f.afterPrograms, UINT32_MAX);
        e.NumberOr("bitsKept", f.bitsKept, "all", kAllBits);
    });
    r.Array<ReadFlip>("readFlips", plan.readFlips, [](ObjectReader& e, ReadFlip& f) {
        e.Number("block", f.block, UINT32_MAX);
        e.NumberOr("page", f.page, "any", kAnyPage);
        e.Number("bits", f.bits, UINT32_MAX);
        e.Number("afterReads", f.afterReads, UINT32_MAX);
        e.Number("reads", f.reads, UINT32_MAX);
        // Starts from the default's own word, so an absent key leads back to the same area through
        // the chain below. A value that is not a string leaves the word alone, and the error
        // already set is kept.
        std::string area = AreaName(f.area);
        e.String("area", area);
        if (area == "data") {
            f.area = FlipArea::Data;
        } else if (area == "spare") {
            f.area = FlipArea::Spare;
        } else if (area == "page") {
            f.area = FlipArea::Page;
        } else {
            e.Fail("area", "must be \"data\", \"spare\" or \"page\"");
        }
    });
    r.Array<StuckBit>("stuckBits", plan.stuckBits, [](ObjectReader& e, StuckBit& b) {
        e.Number("block", b.block, UINT32_MAX);
        // Unlike the faults above, a stuck bit needs a numbered page; "any" is refused here.
        e.Number("page", b.page, UINT32_MAX);
        e.Number("bitOffset", b.bitOffset, UINT32_MAX);
        e.Bool("value", b.value);
    });
    r.Number("powerCutAt", plan.powerCutAt);
}

// The reverse of NumberOr for pages: kAnyPage has to be written as the word, because reading
// refuses it as a number.
json PageJson(uint32_t page) { return page == kAnyPage ? json("any") : json(page); }

}  // namespace

// On success *error is left untouched; on failure it gets the first problem and nothing is
// returned, not even the fields already read.
std::optional<PlayerSettings> PlayerSettingsFromJson(const json& j, std::string* error) {
    // A local string is needed because the caller's error may be null or already hold text, while
    // the readers take an empty string to mean no error.
    std::string problem;
    PlayerSettings s;
    try {
        ObjectReader r(j, "", problem);
        // The limits in this function mostly protect the width of the field. A chip of 5000 passes
        // here and is refused later by ValidateSettings, with a message about the real choices.
        r.Number("chip", s.chip, UINT32_MAX);
        std::string personality = ToString(s.personality);
        r.String("personality", personality);
        if (personality == "vendor") {
            s.personality = Personality::VendorProtocol;
        } else if (personality == "massStorage") {
            s.personality = Personality::MassStorage;
        } else {
            r.Fail("personality", "must be \"vendor\" or \"massStorage\"");
        }
        r.Number("bcdDevice", s.bcdDevice, 0xFFFF);
        r.Object("protocolVersions", [&](ObjectReader& v) {
            // Versions are limited to 24 bits, although the fields hold 32.
            v.Number("device", s.versions.device, 0xFFFFFF);
            v.Number("flash", s.versions.flash, 0xFFFFFF);
            v.Number("card", s.versions.card, 0xFFFFFF);
        });
        r.Number("batteryLevel", s.batteryLevel, UINT32_MAX);
        r.Bool("playHeld", s.playHeld);
        r.String("mediaSerial", s.mediaSerial);
        r.Number("sizeCode", s.flash.sizeCode, UINT32_MAX);
        r.Number("flashMaker", s.flash.maker, 0xFF);
        r.Number("programsPerPage", s.flash.programsPerPage, UINT32_MAX);
        r.Object("flashTiming", [&](ObjectReader& t) {
            // In nanoseconds, converted to the clock's 100 ns ticks.
            uint64_t read = s.flash.timing.pageRead * 100, program = s.flash.timing.pageProgram * 100,
                     erase = s.flash.timing.blockErase * 100;
            t.Number("pageReadNanoseconds", read);
            t.Number("pageProgramNanoseconds", program);
            t.Number("blockEraseNanoseconds", erase);
            t.Number("nanosecondsPerByte", s.flash.timing.nanosecondsPerByte);
            // Division rounds down: 25050 ns becomes 250 ticks, which is 25000 ns, and anything
            // under 100 ns becomes 0.
            s.flash.timing.pageRead = static_cast<Ticks>(read / 100);
            s.flash.timing.pageProgram = static_cast<Ticks>(program / 100);
            s.flash.timing.blockErase = static_cast<Ticks>(erase / 100);
        });
        r.Object("faults", [&](ObjectReader& f) { ReadFaults(f, s.flash.faults); });
        // Only the name is stored; no image file is opened here.
        r.String("flashImage", s.flashImage);
        r.Object("timing", [&](ObjectReader& t) {
            // Keys left out fall back on the present value in whole milliseconds, so any finer
            // part of a default would be lost once a timing object is given.
            uint64_t settle = s.timing.settle / sim::kTicksPerMillisecond,
                     restart = s.timing.restart / sim::kTicksPerMillisecond,
                     abandon = s.timing.abandon / sim::kTicksPerMillisecond;
            // One hour is the upper limit for each of the three times.
            t.Number("settleMilliseconds", settle, 3'600'000);
            t.Number("restartMilliseconds", restart, 3'600'000);
            t.Number("abandonMilliseconds", abandon, 3'600'000);
            // The values fill PlayerTiming by position, so their order must follow the struct:
            // settle, restart, abandon.
            s.timing = {sim::Milliseconds(static_cast<int64_t>(settle)),
                        sim::Milliseconds(static_cast<int64_t>(restart)),
                        sim::Milliseconds(static_cast<int64_t>(abandon))};
        });
        r.Object("card", [&](ObjectReader& c) {
            c.Bool("present", s.card.present);
            c.Number("sectors", s.card.sectors, UINT32_MAX);
            c.Number("eraseGroup", s.card.eraseGroup, UINT32_MAX);
            c.Number("serialNumber", s.card.serialNumber, UINT32_MAX);
        });
        // Nested objects have checked their own keys by now; this covers the outermost ones.
        r.Finish();
    } catch (const std::exception& e) {
        // An exception, for example from the JSON library, becomes an ordinary error, unless a
        // reader had already recorded one.
        if (problem.empty()) problem = std::string("player settings: ") + e.what();
    }
    // Skipped after a reading error, since the fields not reached still hold defaults and a second
    // message would hide the first.
    if (problem.empty()) ValidateSettings(s, &problem);
    if (!problem.empty()) {
        if (error) *error = problem;
        return std::nullopt;
    }
    return s;
}

// Writes every setting, defaults included. Flash times convert back exactly, as one tick is 100
// ns, while the firmware times drop any part below a millisecond.
json PlayerSettingsToJson(const PlayerSettings& s) {
    // The four fault lists are created as empty arrays so that a list without entries appears as
    // [] and the loops below have something to append to.
    json faults = {
        {"seed", s.flash.faults.seed},
        {"factoryBadBlocks", s.flash.faults.factoryBadBlocks},
        {"eraseFaults", json::array()},
        {"programFaults", json::array()},
        {"readFlips", json::array()},
        {"stuckBits", json::array()},
        {"powerCutAt", s.flash.faults.powerCutAt},
    };
    for (const EraseFault& f : s.flash.faults.eraseFaults) {
        // A brace list made up of pairs that start with a string becomes a JSON object, so each
        // fault is appended as one object.
        faults["eraseFaults"].push_back({{"block", f.block}, {"afterErases", f.afterErases}});
    }
    for (const ProgramFault& f : s.flash.faults.programFaults) {
        // Page and bitsKept turn their special values back into "any" and "all", the only form in
        // which NumberOr takes them.
        faults["programFaults"].push_back(
            {{"block", f.block},
             {"page", PageJson(f.page)},
             {"afterPrograms", f.afterPrograms},
             {"bitsKept", f.bitsKept == kAllBits ? json("all") : json(f.bitsKept)}});
    }
    for (const ReadFlip& f : s.flash.faults.readFlips) {
        faults["readFlips"].push_back({{"block", f.block},
                                       {"page", PageJson(f.page)},
                                       {"bits", f.bits},
                                       {"afterReads", f.afterReads},
                                       {"reads", f.reads},
                                       {"area", AreaName(f.area)}});
    }
    // The page is written as a plain number, matching the reader, which has no "any" for stuck
    // bits.
    for (const StuckBit& b : s.flash.faults.stuckBits) {
        faults["stuckBits"].push_back(
            {{"block", b.block}, {"page", b.page}, {"bitOffset", b.bitOffset}, {"value", b.value}});
    }
    // Keys must be spelt as in PlayerSettingsFromJson, because the reader refuses a key it does
    // not know.
    return {
        {"chip", s.chip},
        {"personality", ToString(s.personality)},
        {"bcdDevice", s.bcdDevice},
        {"protocolVersions",
         {{"device", s.versions.device}, {"flash", s.versions.flash}, {"card", s.versions.card}}},
        {"batteryLevel", s.batteryLevel},
        {"playHeld", s.playHeld},
        {"mediaSerial", s.mediaSerial},
        {"sizeCode", s.flash.sizeCode},
        {"flashMaker", s.flash.maker},
        {"programsPerPage", s.flash.programsPerPage},
        {"flashTiming",
         {{"pageReadNanoseconds", s.flash.timing.pageRead * 100},
          {"pageProgramNanoseconds", s.flash.timing.pageProgram * 100},
          {"blockEraseNanoseconds", s.flash.timing.blockErase * 100},
          {"nanosecondsPerByte", s.flash.timing.nanosecondsPerByte}}},
        {"faults", faults},
        {"flashImage", s.flashImage},
        {"timing",
         {{"settleMilliseconds", s.timing.settle / sim::kTicksPerMillisecond},
          {"restartMilliseconds", s.timing.restart / sim::kTicksPerMillisecond},
          {"abandonMilliseconds", s.timing.abandon / sim::kTicksPerMillisecond}}},
        {"card",
         {{"present", s.card.present},
          {"sectors", s.card.sectors},
          {"eraseGroup", s.card.eraseGroup},
          {"serialNumber", s.card.serialNumber}}},
    };
}

}  // namespace player
