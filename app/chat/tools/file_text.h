// The one place where the bytes of a file become plain text for a language model: the reader is
// chosen by the file name's extension; kinds without readable text are refused (and
// unreadableKind names why); text is decoded by its marks, as strict UTF-8, else as GBK, else
// leniently; notebooks are rendered cell by cell; Office, OpenDocument and EPUB files go to
// officeText, PDFs to the PDF service, HTML through htmlToText.
//
// Guarantees: nothing throws; none means "no readable text" (an empty text file gives the empty
// text); input over 20 MiB is refused before any work; the binary tests look at 8,192 bytes at
// most. Nothing is cached or written. Everything but readFileText is pure and runs on any
// thread; readFileText is a task of the main thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringView>
#include <array>
#include <optional>
#include <string_view>

namespace vorblen {

// 20 * 1024 * 1024 bytes. The checks use ">", so a file of exactly 20,971,520 bytes is read and
// one of 20,971,521 is refused. extractFileText, readFileText and readFileTextOnWorker apply the
// limit; decodeText, sniffText and notebookText do not, so whoever calls those directly must bound
// the input first. The refusal is a plain none, the same as for an unreadable kind: to report
// tooLarge, a caller has to compare the size with this constant itself.
inline constexpr qsizetype kFileTextMaxBytes = 20'971'520;

// Why a file cannot be attached as text. unreadableKind gives the kinds of the extension;
// tooLarge and empty are the callers' own.
enum class UnreadableKind { legacyOffice, audio, video, heic, tooLarge, empty, binary };

// "legacyOffice", "audio", ...
QString unreadableKindName(UnreadableKind kind);

// The kinds by lower-case extension (without the dot).
inline constexpr std::array<std::u16string_view, 239> kTextExtensions = {u"txt",
                                                                         u"md",
                                                                         u"markdown",
                                                                         u"csv",
                                                                         u"tsv",
                                                                         u"json",
                                                                         u"jsonl",
                                                                         u"xml",
                                                                         u"yaml",
                                                                         u"yml",
                                                                         u"toml",
                                                                         u"ini",
                                                                         u"cfg",
                                                                         u"conf",
                                                                         u"log",
                                                                         u"html",
                                                                         u"htm",
                                                                         u"css",
                                                                         u"scss",
                                                                         u"svg",
                                                                         u"dart",
                                                                         u"py",
                                                                         u"js",
                                                                         u"mjs",
                                                                         u"ts",
                                                                         u"tsx",
                                                                         u"jsx",
                                                                         u"java",
                                                                         u"kt",
                                                                         u"kts",
                                                                         u"c",
                                                                         u"h",
                                                                         u"cpp",
                                                                         u"cc",
                                                                         u"hpp",
                                                                         u"cs",
                                                                         u"go",
                                                                         u"rs",
                                                                         u"swift",
                                                                         u"m",
                                                                         u"php",
                                                                         u"rb",
                                                                         u"sh",
                                                                         u"bash",
                                                                         u"ps1",
                                                                         u"bat",
                                                                         u"cmd",
                                                                         u"sql",
                                                                         u"r",
                                                                         u"lua",
                                                                         u"pl",
                                                                         u"gradle",
                                                                         u"cmake",
                                                                         u"tex",
                                                                         u"rst",
                                                                         u"srt",
                                                                         u"vtt",
                                                                         u"properties",
                                                                         u"env",
                                                                         u"gitignore",
                                                                         u"dockerfile",
                                                                         u"vue",
                                                                         u"svelte",
                                                                         u"astro",
                                                                         u"scala",
                                                                         u"sc",
                                                                         u"groovy",
                                                                         u"ex",
                                                                         u"exs",
                                                                         u"erl",
                                                                         u"hrl",
                                                                         u"hs",
                                                                         u"ml",
                                                                         u"mli",
                                                                         u"fs",
                                                                         u"fsx",
                                                                         u"vb",
                                                                         u"vbs",
                                                                         u"zig",
                                                                         u"nim",
                                                                         u"jl",
                                                                         u"clj",
                                                                         u"cljs",
                                                                         u"edn",
                                                                         u"proto",
                                                                         u"graphql",
                                                                         u"gql",
                                                                         u"tf",
                                                                         u"tfvars",
                                                                         u"hcl",
                                                                         u"nix",
                                                                         u"cjs",
                                                                         u"cts",
                                                                         u"mts",
                                                                         u"jsonc",
                                                                         u"json5",
                                                                         u"cxx",
                                                                         u"hxx",
                                                                         u"hh",
                                                                         u"inl",
                                                                         u"ino",
                                                                         u"mm",
                                                                         u"pyi",
                                                                         u"pyw",
                                                                         u"zsh",
                                                                         u"fish",
                                                                         u"psm1",
                                                                         u"psd1",
                                                                         u"less",
                                                                         u"sass",
                                                                         u"styl",
                                                                         u"xaml",
                                                                         u"csproj",
                                                                         u"fsproj",
                                                                         u"vbproj",
                                                                         u"sln",
                                                                         u"vcxproj",
                                                                         u"props",
                                                                         u"targets",
                                                                         u"plist",
                                                                         u"xsd",
                                                                         u"xsl",
                                                                         u"xslt",
                                                                         u"diff",
                                                                         u"patch",
                                                                         u"adoc",
                                                                         u"asciidoc",
                                                                         u"org",
                                                                         u"bib",
                                                                         u"sty",
                                                                         u"cls",
                                                                         u"rmd",
                                                                         u"qmd",
                                                                         u"ejs",
                                                                         u"hbs",
                                                                         u"mustache",
                                                                         u"j2",
                                                                         u"jinja",
                                                                         u"twig",
                                                                         u"ass",
                                                                         u"ssa",
                                                                         u"lrc",
                                                                         u"ics",
                                                                         u"vcf",
                                                                         u"eml",
                                                                         u"lock",
                                                                         u"editorconfig",
                                                                         u"gitattributes",
                                                                         u"npmrc",
                                                                         u"babelrc",
                                                                         u"prettierrc",
                                                                         u"eslintrc",
                                                                         u"makefile",
                                                                         u"mk",
                                                                         u"mak",
                                                                         u"readme",
                                                                         u"license",
                                                                         u"changelog",
                                                                         u"nfo",
                                                                         u"asm",
                                                                         u"s",
                                                                         u"v",
                                                                         u"sv",
                                                                         u"vhd",
                                                                         u"vhdl",
                                                                         u"pas",
                                                                         u"dpr",
                                                                         u"f",
                                                                         u"f90",
                                                                         u"f95",
                                                                         u"cob",
                                                                         u"ada",
                                                                         u"adb",
                                                                         u"ads",
                                                                         u"d",
                                                                         u"gd",
                                                                         u"gdshader",
                                                                         u"hlsl",
                                                                         u"glsl",
                                                                         u"vert",
                                                                         u"frag",
                                                                         u"wgsl",
                                                                         u"cu",
                                                                         u"cuh",
                                                                         u"metal",
                                                                         u"tpl",
                                                                         u"liquid",
                                                                         u"razor",
                                                                         u"cshtml",
                                                                         u"jsp",
                                                                         u"asp",
                                                                         u"aspx",
                                                                         u"php3",
                                                                         u"phtml",
                                                                         u"pug",
                                                                         u"coffee",
                                                                         u"elm",
                                                                         u"purs",
                                                                         u"rkt",
                                                                         u"scm",
                                                                         u"lisp",
                                                                         u"el",
                                                                         u"tcl",
                                                                         u"awk",
                                                                         u"sed",
                                                                         u"ps",
                                                                         u"ninja",
                                                                         u"bzl",
                                                                         u"bazel",
                                                                         u"star",
                                                                         u"sbt",
                                                                         u"pom",
                                                                         u"reg",
                                                                         u"url",
                                                                         u"desktop",
                                                                         u"service",
                                                                         u"rules",
                                                                         u"htaccess",
                                                                         u"nginx",
                                                                         u"tab",
                                                                         u"text",
                                                                         u"me",
                                                                         u"1st",
                                                                         u"mdx",
                                                                         u"wiki",
                                                                         u"mediawiki",
                                                                         u"textile",
                                                                         u"opml",
                                                                         u"rss",
                                                                         u"atom",
                                                                         u"kml",
                                                                         u"gpx",
                                                                         u"geojson",
                                                                         u"topojson",
                                                                         u"har",
                                                                         u"webmanifest",
                                                                         u"map",
                                                                         u"snap",
                                                                         u"ndjson"};

// Refused by name, without a look at the bytes. An extension missing here and in the other lists
// goes to sniffText instead, where a file that happens to hold clean UTF-8 would be returned as
// text. Just the last extension counts, so "backup.tar.gz" is found as "gz". Entries must be
// lower-case and have no dot, as extensionOf delivers them. Keep the array size equal to the
// number of entries: too small does not compile, too large adds empty entries, and those would
// match a name that ends in a dot, such as "notes.".
inline constexpr std::array<std::u16string_view, 47> kBinaryExtensions = {
    u"exe",   u"dll", u"so",  u"dylib", u"bin", u"o",      u"a",       u"lib", u"obj",  u"pdb",
    u"class", u"jar", u"apk", u"aab",   u"ipa", u"msi",    u"iso",     u"img", u"dmg",  u"zip",
    u"7z",    u"rar", u"gz",  u"tgz",   u"bz2", u"xz",     u"zst",     u"tar", u"gguf", u"safetensors",
    u"onnx",  u"pt",  u"pth", u"ckpt",  u"db",  u"sqlite", u"sqlite3", u"mdb", u"woff", u"woff2",
    u"ttf",   u"otf", u"ico", u"psd",   u"ai",  u"sketch", u"fig"};

// extractFileText tests this list first and passes officeText the bytes alone, so the extension
// decides that the file is an Office kind but not which one. The result is final: when officeText
// gives none, no other reader is tried. These formats are ZIP containers, yet "zip" itself is
// refused through kBinaryExtensions. A relative that is not listed, such as "docm", ends in
// sniffText, where the ZIP signature 50 4B 03 04 fails at the control byte 03.
inline constexpr std::array<std::u16string_view, 7> kOfficeExtensions = {u"docx", u"pptx", u"xlsx", u"odt",
                                                                         u"ods",  u"odp",  u"epub"};
// Kept apart from kTextExtensions so that the model gets rendered cells instead of raw JSON. The
// name decides, not the content: the same notebook saved as "a.json" comes back as its JSON
// source, while an "a.ipynb" that does not parse, or has no "cells" array, gives none and is not
// retried as plain text.
inline constexpr std::array<std::u16string_view, 1> kNotebookExtensions = {u"ipynb"};
// readFileText and readFileTextOnWorker test this list before they go on to extractFileText, since
// a PDF needs a different reader. extractFileText tests it too, but there it means refusal: called
// directly with "a.pdf" it returns none whatever the bytes are. A new way into this code must
// therefore split off PDFs itself. unreadableKind does not look here and answers binary for a PDF
// that gave no text.
inline constexpr std::array<std::u16string_view, 1> kPdfExtensions = {u"pdf"};
// Read in two places that have to agree: extractFileText refuses these kinds, and unreadableKind
// tests them first and answers legacyOffice, so a caller can tell them from other binary files.
// "rtf" is worth its place here: RTF is written in plain characters, so without the entry it could
// pass sniffText and its control words would reach the model as if they were the text.
inline constexpr std::array<std::u16string_view, 7> kLegacyOfficeExtensions = {u"doc", u"ppt", u"xls", u"wps",
                                                                               u"et",  u"dps", u"rtf"};
// Refused by extractFileText and named audio by unreadableKind. The name alone decides, so an
// "ogg" file counts as audio whatever streams it holds. Removing an entry changes both answers:
// the file would then be judged by sniffText, and if it was refused there, unreadableKind would
// say binary instead of audio.
inline constexpr std::array<std::u16string_view, 9> kAudioExtensions = {u"mp3", u"wav",  u"m4a", u"aac", u"flac",
                                                                        u"ogg", u"opus", u"wma", u"amr"};
// Refused and named like the audio kinds, with video as the answer. An extension shared with
// source code has to be settled in one list: "ts" and "mts" stand in kTextExtensions and not here,
// so "main.ts" is decoded as text. Adding them here as well would not stop that, because
// extractFileText tests the text kinds first, but unreadableKind would begin to answer video for
// them.
inline constexpr std::array<std::u16string_view, 9> kVideoExtensions = {u"mp4", u"mov", u"mkv", u"avi", u"webm",
                                                                        u"m4v", u"wmv", u"flv", u"3gp"};
// extractFileText refuses these, but unreadableKind does not consult the list, so "photo.png" is
// reported as binary; a caller that treats pictures separately must test this list itself. "svg"
// is missing on purpose of its content: it is XML and is read through kTextExtensions. "heic" and
// "heif" are in none of the lists: unreadableKind compares them by literal, and extractFileText
// leaves them to sniffText, which stops at the zero bytes of the size field that opens such a
// file.
inline constexpr std::array<std::u16string_view, 8> kImageExtensions = {u"png", u"jpg", u"jpeg", u"webp",
                                                                        u"gif", u"bmp", u"tif",  u"tiff"};

// N is deduced from the argument, so one function serves lists of different lengths. The
// comparison is exact and case-sensitive: pass the result of extensionOf, because "PDF" or ".pdf"
// would match nothing. The view is read during the call and not kept, which is why a call such as
// extensionIn(kPdfExtensions, extensionOf(path)) may pass a temporary string: it lives until the
// whole expression is done.
template <std::size_t N>
bool extensionIn(const std::array<std::u16string_view, N>& kinds, QStringView extension) {
    // A plain scan in list order, so the lists need no sorting and a duplicate entry does no harm.
    // The cost stays small: an extension that no list knows makes extractFileText compare 7 + 1 +
    // 239 + 7 + 9 + 9 + 8 + 1 + 47 = 328 entries, once per file. The loop copies a pointer and a
    // length, not the characters, which are literals that live as long as the program.
    for (const std::u16string_view kind : kinds) {
        // The list holds standard views while callers pass Qt ones, so each entry is wrapped by
        // pointer and length, with the unsigned size cast to Qt's signed type; nothing is
        // allocated. The whole extension must be equal: "htm" does not match "html", which is why
        // both are listed.
        if (QStringView(kind.data(), qsizetype(kind.size())) == extension) return true;
    }
    // No match is an ordinary answer, and the caller goes on to its next list. At the end of the
    // chain extractFileText lets sniffText judge the bytes, and unreadableKind settles for binary.
    // An empty extension, from a name like "notes.", takes the same path as long as no list has an
    // empty entry.
    return false;
}

// The lower-cased name after its last "/" or "\\", then after its last "."; a name without a dot
// is its own extension ("Makefile" gives "makefile"), one ending in a dot has the empty one.
QString extensionOf(QStringView path);

// Judges by the path alone and does not say whether a file is readable: "notes.txt" gives binary
// just as "setup.exe" does. Call it after reading has given none, to explain the refusal. The size
// has to be checked before that, since a text file of 30 MiB is also refused with none and would
// be called binary here. PDFs, pictures and new Office files that gave no text are binary as well,
// because their lists are not consulted.
UnreadableKind unreadableKind(QStringView path);

// PDFs through the PDF service, the rest on a worker. Main thread.
QCoro::Task<std::optional<QString>> readFileText(QString path, QByteArray bytes);
// The same blocking, for worker threads (a PDF waits for its turn at the service).
std::optional<QString> readFileTextOnWorker(const QString& path, const QByteArray& bytes);
// Every kind but PDF; blocking, any thread.
std::optional<QString> extractFileText(QStringView path, QByteArrayView bytes);

// UTF-16 by its mark; else (after a UTF-8 mark) none for a NUL among the first 8,192 bytes,
// strict UTF-8, GBK when there was no mark, lenient UTF-8 last.
std::optional<QString> decodeText(QByteArrayView bytes);
// For unknown kinds: none when empty, for a control byte (other than tab, line feed, form feed and
// carriage return) among the first 8,192 bytes, or for anything but strict UTF-8.
std::optional<QString> sniffText(QByteArrayView bytes);
// A Jupyter notebook's cells in order, code with its outputs.
std::optional<QString> notebookText(QByteArrayView bytes);

}  // namespace vorblen
