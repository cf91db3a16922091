#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/weight_reading.h"
#include "scale/com_port.h"

namespace re2 {
class RE2;
}

namespace velmora {

// The error type of a description that cannot be used.
inline constexpr const char* kFormatErrorType = "EFormatoBascula";

// Bounds on what a description may ask for, so that a description from a
// file or a browser can cost the window thread only so much.
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr std::size_t kMaxPatternBytes = 2048;
// Capturing groups a pattern may have; a frame's groups then fit on the stack.
inline constexpr int kMaxPatternGroups = 32;
// Memory RE2 may use for one compiled pattern.
inline constexpr std::int64_t kMaxPatternMemory = 1 << 20;
inline constexpr std::size_t kMaxFramingStringBytes = 64;
inline constexpr std::size_t kMinBufferBytes = 16;
inline constexpr std::size_t kMaxBufferBytes = 4096;
inline constexpr std::size_t kMaxSamples = 64;
inline constexpr int kMaxImpliedDecimals = 9;

// How the checksum byte is made from the bytes it covers.
enum class ChecksumKind { Xor, Sum, TwosComplement };
// How the checksum stands in the frame: one byte, or two hexadecimal digits.
enum class ChecksumForm { Byte, Hex };

struct ChecksumRule {
    ChecksumKind kind = ChecksumKind::Xor;
    ChecksumForm form = ChecksumForm::Byte;
    // 1-based positions in the frame; negative ones count from its end (-1 is
    // the last byte). `from` to `to` inclusive are covered.
    int from = 1;
    int to = -2;
    int at = -1;
    // Lines of seven data bits lose the top bit of the checksum too.
    unsigned mask = 0xFF;
};

// What one bit of a captured byte says.
enum class BitMeaning { Motion, Overload, Stable, Net, Negative };

struct StatusBit {
    std::string group;  // the named group that captured the byte
    int groupIndex = 0;
    int byte = 1;  // 1-based, in the group's text
    int bit = 0;   // 0 is the lowest
    BitMeaning meaning = BitMeaning::Motion;
    bool whenSet = true;  // false: the meaning holds while the bit is clear
};

// A frame the description must read, and what it must read from it.
struct DescriptionSample {
    std::string frame;  // bytes
    bool noReading = false;
    std::optional<std::string> peso;
    std::optional<std::string> unidad;
    std::optional<std::string> signo;
    std::optional<WeighingMode> modo;
    std::optional<WeighingStatus> estado;
};

struct FrameFraming {
    std::string start;   // bytes
    std::string stop;    // bytes
    int size = 0;        // 0: no fixed length
    std::string resync;  // bytes a fixed-length block must end with
    std::size_t maxBuffer = 1024;
};

struct PollCommand {
    std::string command;  // bytes
    std::chrono::milliseconds interval{1500};
};

// A scale format written as data: how frames are cut, a pattern with named
// groups that reads the fields, and what the fields' texts mean. Texts that
// are compared with or written to the line are bytes (one char per byte);
// `name` and `source` are UTF-8.
// Where the fields' groups stand in the pattern, found once when the
// description is read so that a frame costs no look-up by name. 0 is the
// whole match, so no field uses it; -1 is a group the pattern lacks.
struct FieldGroups {
    int peso = -1;
    int signo = -1;
    int modo = -1;
    std::vector<int> units;     // unidad, unidad2...: the first that took part
    std::vector<int> statuses;  // estado, estado2...: every one that took part
    int count = 1;              // the submatches a frame needs, the whole match included
};

struct FrameDescription {
    std::string name;
    std::string source;
    Parity parity = Parity::None;
    FrameFraming framing;
    std::string pattern;  // bytes, as compiled
    std::shared_ptr<const re2::RE2> compiled;
    FieldGroups groups;
    // Texts of the status field by meaning; of the mode field likewise.
    std::vector<std::string> stableTexts, motionTexts, overloadTexts, belowZeroTexts;
    std::vector<std::string> grossTexts, netTexts;
    std::vector<StatusBit> bits;
    // Unit texts as sent, and the unit they stand for.
    std::map<std::string, std::string, std::less<>> units;
    std::optional<std::string> defaultUnit;  // UTF-8
    // A minus in the sign group, or the negative bit, puts the scale below
    // zero whatever its status field says.
    bool negativeIsBelowZero = false;
    std::optional<ChecksumRule> checksum;
    int impliedDecimals = 0;
    bool decimalComma = false;
    // The weight is the digits and points of its group, whatever stands
    // between them (scales that scatter the figures among other text).
    bool digitsOnly = false;
    std::optional<PollCommand> poll;
    std::vector<DescriptionSample> samples;
};

// Whether reading a description checks its samples. The link always does;
// a tool that reports on every sample checks them itself.
enum class SampleCheck { Check, Skip };

// Reads a description from its JSON text, compiles its pattern and checks
// its samples. A description that cannot be used throws an Error of type
// kFormatErrorType whose message names the field and the reason.
std::shared_ptr<const FrameDescription> readFrameDescription(
    std::string_view json, SampleCheck samples = SampleCheck::Check);

// The same from a file; the message begins with the file's name.
std::shared_ptr<const FrameDescription> loadFrameDescription(
    const std::string& path, SampleCheck samples = SampleCheck::Check);

// Where the setting "Formato Personalizado" points: a name is looked up in
// the installation folder's formatos/, an absolute path is taken as it is.
// A relative name with a folder in it is refused.
std::string customFormatPath(const std::string& installDir, const std::string& setting);

}  // namespace velmora
