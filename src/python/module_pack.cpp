// The module's pack(): its keywords read into the pack engine's PackOptions
// as values, the engine run without the GIL, and its report returned: the
// figures, the outputs as they were given, the notes in the keywords'
// words; a failure raised as its exception, in those words (pad_to=4, not
// --pad-to 4).
#include "python/module_pack.h"

#include "image/pack.h"
#include "image/pack_messages.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tailsum_module {

namespace {

// pack()'s arguments, in the order in which their types are checked, and
// their names.
enum class Keyword {
    input, output, pad_to, fill, max_size, address, hex, elf, srec, manifest, length_symbol, input_type, sections,
    relocate, quiet
};

constexpr int kKeywords = 15;

const char* const kKeywordNames[kKeywords] = {
    "input", "output", "pad_to", "fill", "max_size", "address", "hex", "elf", "srec", "manifest",
    "length_symbol", "input_type", "sections", "relocate", "quiet"};

const char* name_of(Keyword keyword) { return kKeywordNames[static_cast<int>(keyword)]; }

// The argument of a keyword among the slots that parse_arguments filled
// (null when not given).
PyObject* argument(PyObject* const* slots, Keyword keyword) { return slots[static_cast<int>(keyword)]; }

// The options as they are read, and the first value that does not suit.
struct Reading {
    PackOptions options;
    PackFailure failure = PackFailure::none;
    PackFacts facts;
};

void value_failure(Reading* r, PackFailure failure, PackOption option, const std::string& text)
{
    if (r->failure != PackFailure::none || failure == PackFailure::none)
        return;
    r->failure = failure;
    r->facts.option = option;
    r->facts.text = text;
    r->facts.value = option == PackOption::pad_to ? r->options.pad_to.value_or(0) : r->options.fill;
}

// A path as the file system's bytes: str, bytes or os.PathLike.
bool path_of(PyObject* object, std::string* path)
{
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(object, &encoded))
        return false;
    path->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

bool optional_path_of(PyObject* object, std::optional<std::string>* path)
{
    if (object == nullptr || object == Py_None)
        return true;
    path->emplace();
    return path_of(object, &**path);
}

// A str argument, in the file system's bytes; a TypeError names it as what.
bool text_of_argument(const char* what, PyObject* object, std::string* text)
{
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    return path_of(object, text);
}

bool flag_of(Keyword keyword, PyObject* object, bool* flag)
{
    if (object == nullptr)
        return true;
    if (!PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a bool, not %s", name_of(keyword), Py_TYPE(object)->tp_name);
        return false;
    }
    *flag = object == Py_True;
    return true;
}

// A number, an int but no bool (None: not given); one below 0 or past 64
// bits fails as not_a_number, which names it.
bool number_of(Keyword keyword, PackOption option, PyObject* object, std::optional<unsigned long long>* value,
               Reading* r)
{
    if (object == nullptr || object == Py_None)
        return true;
    if (PyBool_Check(object) || !PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name_of(keyword), Py_TYPE(object)->tp_name);
        return false;
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(object);
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyObject* text = PyObject_Str(object);
        if (text == nullptr)
            return false;
        value_failure(r, PackFailure::not_a_number, option, PyUnicode_AsUTF8(text));
        Py_DECREF(text);
        return true;
    }
    *value = number;
    return true;
}

bool sections_of(PyObject* object, std::vector<std::string>* sections)
{
    if (object == nullptr || object == Py_None)
        return true;
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "sections must be a list of section names, not one name");
        return false;
    }
    PyObject* items = PyObject_GetIter(object);
    if (items == nullptr)
        return false;
    bool ok = true;
    for (PyObject* item; ok && (item = PyIter_Next(items)) != nullptr; Py_DECREF(item)) {
        sections->emplace_back();
        ok = text_of_argument("sections' item", item, &sections->back());
    }
    Py_DECREF(items);
    return ok && !PyErr_Occurred();
}

// The options from the arguments: every type checked (a TypeError first),
// then each value as the command line checks it, the first that does not
// suit in r->failure.
bool options_of(PyObject* const* slots, Reading* r)
{
    PackOptions& o = r->options;
    const auto at = [slots](Keyword keyword) { return argument(slots, keyword); };
    std::optional<unsigned long long> fill;
    if (!number_of(Keyword::pad_to, PackOption::pad_to, at(Keyword::pad_to), &o.pad_to, r))
        return false;
    value_failure(r, pack_value_failure(PackOption::pad_to, o), PackOption::pad_to, "");
    if (!number_of(Keyword::fill, PackOption::fill, at(Keyword::fill), &fill, r))
        return false;
    o.fill = fill.value_or(o.fill);
    value_failure(r, pack_value_failure(PackOption::fill, o), PackOption::fill, "");
    if (!number_of(Keyword::max_size, PackOption::max_size, at(Keyword::max_size), &o.max_size, r) ||
        !number_of(Keyword::address, PackOption::address, at(Keyword::address), &o.address, r) ||
        !optional_path_of(at(Keyword::hex), &o.hex) || !optional_path_of(at(Keyword::elf), &o.elf) ||
        !optional_path_of(at(Keyword::srec), &o.srec) || !optional_path_of(at(Keyword::manifest), &o.manifest))
        return false;
    PyObject* const symbol = at(Keyword::length_symbol);
    if (symbol != nullptr && symbol != Py_None) {
        o.length_symbol.emplace();
        if (!text_of_argument("length_symbol", symbol, &*o.length_symbol))
            return false;
        value_failure(r, pack_value_failure(PackOption::length_symbol, o), PackOption::length_symbol, "");
    }
    if (at(Keyword::input_type) != nullptr) {
        std::string word;
        if (!text_of_argument("input_type", at(Keyword::input_type), &word))
            return false;
        if (!pack_input_type_named(word, &o.input_type))
            value_failure(r, PackFailure::unknown_input_type, PackOption::input_type, word);
    }
    o.quiet = true;  // pack()'s default
    return sections_of(at(Keyword::sections), &o.sections) &&
           flag_of(Keyword::relocate, at(Keyword::relocate), &o.relocate) &&
           flag_of(Keyword::quiet, at(Keyword::quiet), &o.quiet) && path_of(at(Keyword::input), &o.input) &&
           path_of(at(Keyword::output), &o.output);
}

// The type of the exception that a failed pack raises, but for an OSError:
// a ValueError for a usage error, the type listed for the others, else
// tailsum.Error.
PyObject* exception_type_of(PackFailure failure)
{
    static PyObject** const kValue = &PyExc_ValueError;
    static const struct {
        PackFailure failure;
        PyObject** type;
    } kTypes[] = {
        {PackFailure::address_not_input_address, kValue},   {PackFailure::address_space_overflow, kValue},
        {PackFailure::output_beyond_4gib, kValue},          {PackFailure::srec_entry_beyond_4gib, kValue},
        {PackFailure::image_too_large, &too_large_error_type}, {PackFailure::image_beyond_slot, &too_large_error_type},
        {PackFailure::image_gap, &too_large_error_type},    {PackFailure::input_not_its_type, &format_error_type},
        {PackFailure::sections_not_elf, &format_error_type}, {PackFailure::input_not_valid, &format_error_type},
        {PackFailure::length_field_unusable, &format_error_type},
        {PackFailure::debug_elf_unusable, &format_error_type},
        {PackFailure::output_is_input, &same_file_error_type},
        {PackFailure::outputs_are_one_file, &same_file_error_type},
        {PackFailure::output_leads_to_temporary, &same_file_error_type},
    };
    if (pack_failure_is_usage(failure))
        return PyExc_ValueError;
    for (const auto& t : kTypes)
        if (t.failure == failure)
            return *t.type;
    return error_type;
}

// The words of the module: its keywords.
PackSpelling keyword_spelling()
{
    PackSpelling spelling;
    spelling.keywords = true;
    return spelling;
}

// Raises the exception of a failure: the OSError of a system call that
// failed on a file, else the type of its kind, with its words.
PyObject* raise_failure(PackFailure failure, const PackFacts& facts)
{
    if (facts.error_number != 0) {
        PyObject* path = text_of(facts.path);
        if (path != nullptr) {
            raise_os_error(facts.error_number, path);
            Py_DECREF(path);
        }
        return nullptr;
    }
    PyObject* message = text_of(pack_failure_words(failure, facts, keyword_spelling()));
    if (message != nullptr) {
        PyErr_SetObject(exception_type_of(failure), message);
        Py_DECREF(message);
    }
    return nullptr;
}

// The files written, each the object that named it: output, then hex, elf,
// srec and manifest as given.
PyObject* outputs_of(const PackReport& report, PyObject* const* slots)
{
    static const Keyword kOfRole[] = {Keyword::input, Keyword::output, Keyword::hex,
                                      Keyword::elf,   Keyword::srec,   Keyword::manifest};
    PyObject* outputs = PyList_New(0);
    for (const WrittenFile& file : report.outputs) {
        if (outputs != nullptr && PyList_Append(outputs, argument(slots, kOfRole[static_cast<int>(file.role)])) != 0)
            Py_CLEAR(outputs);
    }
    return outputs;
}

PyObject* notes_of(const PackReport& report)
{
    PyObject* notes = PyList_New(0);
    for (const PackNote& note : report.notes) {
        PyObject* text = notes != nullptr ? text_of(pack_note_words(note, keyword_spelling())) : nullptr;
        if (text == nullptr || PyList_Append(notes, text) != 0)
            Py_CLEAR(notes);
        Py_XDECREF(text);
    }
    return notes;
}

}  // namespace

// pack(input, output, keyword=value...) -> (size, address, crc, image_size,
// outputs, notes): the pack engine run in this process, raising where it
// fails.
PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* slots[kKeywords];
    Reading reading;
    if (!parse_arguments("pack", args, nargs, kwnames, kKeywordNames, kKeywords, 2, slots) ||
        !options_of(slots, &reading))
        return nullptr;
    if (reading.failure != PackFailure::none)
        return raise_failure(reading.failure, reading.facts);
    PackReport report;
    bool thrown = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        report = run_pack(reading.options, keyword_spelling());
    } catch (const std::exception&) {
        thrown = true;
    }
    Py_END_ALLOW_THREADS
    if (thrown) {
        PyErr_SetString(error_type, "tailsum-pack failed: out of memory");
        return nullptr;
    }
    if (report.failure != PackFailure::none)
        return raise_failure(report.failure, report.facts);
    PyObject* outputs = outputs_of(report, slots);
    PyObject* notes = outputs != nullptr ? notes_of(report) : nullptr;
    if (notes == nullptr) {
        Py_XDECREF(outputs);
        return nullptr;
    }
    return Py_BuildValue("(KKkKNN)", report.size, report.address, static_cast<unsigned long>(report.crc),
                         report.image_size, outputs, notes);
}

}  // namespace tailsum_module
