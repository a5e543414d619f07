// The markup expander of catalogue templates. Besides "{N}" a placeholder may name a subformat
// that turns the argument into text, with arguments of its own: "{N,name,arguments}". The
// subformats are "simple" (the value unchanged; also an empty name), "choice" (one of several
// texts chosen by comparing the value with limits: "0#none|1#one|1<many"), "bytesize" (a byte
// count in Bytes, KB, MB, GB or TB with the given number of decimals) and "currency" (the value
// cut to the given number of decimals). Arguments are applied one index at a time; a subformat's
// arguments may hold placeholders of later indexes, which later steps expand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/types.h"

namespace Korvid {

class SubformatBase {
public:
    // Appends the text of `value` to `out`, as `arguments` say. Answers 0, or the length of `out`
    // for a choice case that matched.
    virtual uint32_t Format(const Common::WString& value, Common::WString& out,
                            const Common::WString& arguments) = 0;
    virtual ~SubformatBase() = default;
};

class SubformatSimple final : public SubformatBase {
public:
    uint32_t Format(const Common::WString& value, Common::WString& out,
                    const Common::WString& arguments) override;
};

// Cases separated by "|": a limit, one or more operators and the case's text. "#" (or U+2264)
// matches a value equal to the limit, "<" a value greater than it, ">" a value less than it.
// U+F800 toggles quoting. The first case that matches gives the text; none gives no text.
class SubformatChoice final : public SubformatBase {
public:
    uint32_t Format(const Common::WString& value, Common::WString& out,
                    const Common::WString& arguments) override;
};

class SubformatBytesize final : public SubformatBase {
public:
    uint32_t Format(const Common::WString& value, Common::WString& out,
                    const Common::WString& arguments) override;
};

class SubformatCurrency final : public SubformatBase {
public:
    uint32_t Format(const Common::WString& value, Common::WString& out,
                    const Common::WString& arguments) override;
};

class Markup {
public:
    // Starts from the template at argument index 0, with the four subformats registered.
    explicit Markup(const Common::WString& text);
    Markup(const Markup&) = delete;
    Markup& operator=(const Markup&) = delete;

    // Registers a subformat under `name`, replacing one registered before.
    void AddSubformat(const Common::WString& name, std::unique_ptr<SubformatBase> subformat);

    // Replaces every placeholder whose index is the current argument index.
    void ApplyArgument(const Common::WString& value);

    uint32_t GetArgumentIndex() const { return ArgumentIndex; }
    // Moves on to the next argument index (after each ApplyArgument).
    void NextArgument() { ++ArgumentIndex; }

    const Common::WString& GetText() const { return Text; }

private:
    Common::WString Text;
    std::map<Common::WString, std::unique_ptr<SubformatBase>> Subformats;
    uint32_t ArgumentIndex = 0;
};

} // namespace Korvid
