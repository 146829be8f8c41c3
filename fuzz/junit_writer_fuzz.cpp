// XML attribute escaping, CDATA sections and the JUnit writer. Input: a
// first byte that picks the result (and whether output is shown), then three
// fields (fuzz_input.hpp): test name, failure message, captured output.
//
// Invariants: every document is well-formed XML as libxml2 reads it, and
// its testcase name, failure message and system-out text read back as the
// fields decoded as lossy UTF-8, less the characters XML cannot carry;
// system-out also reads each carriage return as a line feed, as XML's
// end-of-line handling does with one in CDATA.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "fuzz/fuzz_input.hpp"
#include "runner/report/junit_writer.hpp"
#include "runner/report/output.hpp"
#include "runner/testing/records.hpp"
#include "runner/testing/report_driver.hpp"
#include "runner/text/utf8.hpp"

namespace {

using runner::RunResult;

// Characters outside XML 1.0's Char: C0 controls but tab, line feed and
// carriage return, and U+FFFE, U+FFFF. `text` is valid UTF-8.
std::string xml_chars(std::string_view text) {
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
            i += 2;
            continue;
        }
        kept += static_cast<char>(c);
    }
    return kept;
}

std::string attribute_text(std::string_view field) { return xml_chars(runner::utf8_lossy(field)); }

std::string cdata_text(std::string_view field) {
    std::string text = xml_chars(runner::utf8_lossy(field));
    for (char& c : text) {
        if (c == '\r') c = '\n';
    }
    return text;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

void quiet_errors(void*, const char*, ...) {}

const xmlNode* child(const xmlNode* parent, std::string_view name) {
    for (const xmlNode* node = parent ? parent->children : nullptr; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name)) return node;
    }
    return nullptr;
}

std::string attribute(const xmlNode* node, const char* name) {
    const std::unique_ptr<xmlChar, XmlFree> value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    fuzz::require(value != nullptr, "an attribute is missing", name);
    return reinterpret_cast<const char*>(value.get());
}

std::string content(const xmlNode* node) {
    const std::unique_ptr<xmlChar, XmlFree> value(xmlNodeGetContent(node));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quiet_errors);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const auto parts = fuzz::fields(fuzz::as_text(data + 1, size - 1), 3);
    const std::string name(parts[0]);
    const std::string message(parts[1]);
    const std::string output(parts[2]);

    static constexpr RunResult::Kind kinds[] = {RunResult::Kind::Passed, RunResult::Kind::Failed,
                                                RunResult::Kind::FailedWithMessage, RunResult::Kind::TimeLimitExceeded};
    const RunResult::Kind kind = kinds[choice % 4];
    const bool show_output = (choice & 4) != 0;
    const RunResult result = kind == RunResult::Kind::FailedWithMessage ? RunResult::failed_with_message(message)
                                                                        : RunResult{kind, std::nullopt};

    const runner::TestRecord record = runner::test_support::make_record(name);
    const std::vector<runner::test_support::Step> steps = {
        {&record, result, std::chrono::nanoseconds(size), output},
    };
    runner::test_support::MemoryStream stream;
    runner::ReportOutput out(stream.get());
    runner::JunitWriter writer(out);
    runner::test_support::RunShape shape;
    shape.show_output = show_output;
    runner::test_support::drive_run(writer, steps, shape);
    const std::string document = stream.text();

    const std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "junit.xml", nullptr, XML_PARSE_NONET));
    fuzz::require(doc != nullptr, "the document is not well-formed XML", document);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const xmlNode* testcase = child(child(root, "testsuite"), "testcase");
    fuzz::require(testcase != nullptr, "no testcase element", document);
    fuzz::require(attribute(testcase, "name") == attribute_text(name), "the test name changed",
                  attribute(testcase, "name"), attribute_text(name));

    const xmlNode* failure = child(testcase, "failure");
    fuzz::require((failure != nullptr) == (kind != RunResult::Kind::Passed), "failure element amiss", document);
    if (kind == RunResult::Kind::FailedWithMessage) {
        fuzz::require(attribute(failure, "message") == attribute_text(message), "the failure message changed",
                      attribute(failure, "message"), attribute_text(message));
    }

    const bool output_shown =
        !output.empty() && (kind == RunResult::Kind::Failed || kind == RunResult::Kind::FailedWithMessage ||
                            (kind == RunResult::Kind::Passed && show_output));
    const xmlNode* system_out = child(testcase, "system-out");
    fuzz::require((system_out != nullptr) == output_shown, "system-out element amiss", document);
    if (system_out) {
        fuzz::require(content(system_out) == cdata_text(output), "the output changed", content(system_out),
                      cdata_text(output));
    }
    return 0;
}
