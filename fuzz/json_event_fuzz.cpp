// JSON string escaping and the JSON event builder. Input: three fields
// (fuzz_input.hpp) used as a test name, a message and captured output; the
// input's length also serves as a number and a duration.
//
// Invariants: an event is one line that nlohmann/json parses, with its
// members in the order they were added, and each text member gives back the
// field as lossy UTF-8 decoding reads it; json_escape of such text, between
// quotation marks, parses back to it and holds no control character.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "runner/report/json_event.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace {

using nlohmann::ordered_json;

void check_string(const ordered_json& event, const char* key, std::string_view field) {
    const auto member = event.find(key);
    fuzz::require(member != event.end() && member->is_string(), "a text member is missing", event.dump());
    const std::string expected = runner::utf8_lossy(field);
    fuzz::require(member->get_ref<const std::string&>() == expected, "a text member changed",
                  member->get_ref<const std::string&>(), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::fields(fuzz::as_text(data, size), 3);

    for (const std::string_view field : parts) {
        const std::string text = runner::utf8_lossy(field);
        const std::string escaped = runner::json_escape(text);
        for (const char c : escaped) {
            const auto byte = static_cast<unsigned char>(c);
            fuzz::require(byte >= 0x20 && byte != 0x7F, "a control character left unescaped", escaped);
        }
        const auto parsed = ordered_json::parse("\"" + escaped + "\"", nullptr, false);
        fuzz::require(!parsed.is_discarded() && parsed.is_string(), "an escaped string does not parse", escaped);
        fuzz::require(parsed.get_ref<const std::string&>() == text, "an escaped string reads back changed",
                      parsed.get_ref<const std::string&>(), text);
    }

    const std::chrono::nanoseconds time(static_cast<std::int64_t>(size) * 1'000'003);
    runner::JsonEvent builder;
    builder.word("type", "test")
        .word("event", "failed")
        .text("name", parts[0])
        .number("count", size)
        .seconds("exec_time", time)
        .boolean("flag", size % 2 == 0)
        .text("message", parts[1])
        .text("stdout", parts[2]);
    const std::string& line = builder.finish();
    fuzz::require(line.ends_with(" }\n") && line.find('\n') == line.size() - 1, "an event is not one line", line);

    const auto event = ordered_json::parse(line, nullptr, false);
    fuzz::require(!event.is_discarded() && event.is_object(), "an event does not parse", line);
    std::string keys;
    for (const auto& [key, value] : event.items()) keys += key + ",";
    fuzz::require(keys == "type,event,name,count,exec_time,flag,message,stdout,", "members out of order", keys);
    check_string(event, "name", parts[0]);
    check_string(event, "message", parts[1]);
    check_string(event, "stdout", parts[2]);
    fuzz::require(event["count"] == size && event["flag"] == (size % 2 == 0), "a number or flag changed", line);
    fuzz::require(event["exec_time"].is_number() &&
                      event["exec_time"].get<double>() == std::chrono::duration<double>(time).count(),
                  "a duration does not read back", line);
    return 0;
}
