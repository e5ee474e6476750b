// Fuzz target for the grammar-driven reader and writer. The first byte picks the path:
// 0 mod 4, the rest is USFM text parsed by a small grammar (recursive runs closed by
// back-references, an interleave, repetitions, attribute pairs) under a short deadline;
// 1 mod 4, the rest is USX checked and written as USFM by a small writer's grammar;
// 2 mod 4, the rest is USFM read by the shipped usx.rng (seed it with corpus books, each
// after a byte 2), and what it accepts is written back by the same grammar, which must
// read that text back as the same tree; 3 mod 4, the rest is USX written by usx.rng.
// Every outcome is a value, a NoParseError, a refusal or a time-out; nothing else may
// escape or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "tarnel/validating/usfmgrammar.h"
#include "tarnel/validating/usxdocument.h"
#include "tarnel/validating/usxparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

#include "fuzzdefaults.h"

namespace {

// Holds two embedded grammars and one fuzz entry point that runs each input through the parser or
// the writer. A function-local static compiles the first grammar once, and later calls reuse it;
// the second is loaded as a plain XML document and handed to usxtousfm on each odd input. On the
// parsing path a resulting element is also turned into a tree and serialised, so writexml is
// covered as well. Exceptions other than the ones caught leave the function and end the fuzzer run
// as a finding.
const char* kGrammar = R"(<grammar xmlns="http://relaxng.org/ns/structure/1.0" xmlns:u="urn:tarnel:usfm-grammar:1">
  <u:terminal name="bs" value="'\'"/>
  <start><ref name="Book"/></start>
  <define name="Book">
    <element name="usx">
      <zeroOrMore><ref name="Para"/></zeroOrMore>
    </element>
  </define>
  <define name="Para">
    <element name="para">
      <u:match before="'${bs}'" match="/p|q[12]?/" u:attrib="style" after="/\s*/"/>
      <zeroOrMore><choice>
        <ref name="Verse"/><ref name="Char"/><ref name="Fig"/><zeroOrMore><u:match match="/ ?/"/></zeroOrMore>
        <text><u:match match="TEXT"/></text>
      </choice></zeroOrMore>
    </element>
  </define>
  <define name="Verse">
    <element name="verse">
      <u:match before="'${bs}v '" match="/[0-9]+/" u:attrib="number" after="/ ?/"/>
    </element>
  </define>
  <define name="Char">
    <element name="char">
      <u:match before="'${bs}'" match="/bd|it|w/" matchid="m" u:attrib="style" after="' '"/>
      <zeroOrMore><choice><ref name="Char"/><text><u:match match="/[^\\|]+/"/></text></choice></zeroOrMore>
      <zeroOrMore><attribute u:fallback-from="style"><anyName/>
        <u:match match="'|'" dump="true"/>
        <u:matchpair fallback="/[^\\=|]+(?=\\)/" first="/[a-z]+/" between="'='" second="/[a-z]*/"/>
      </attribute></zeroOrMore>
      <u:match before="'${bs}'" matchref="m" after="'*'" dump="true"/>
    </element>
  </define>
  <define name="Fig">
    <element name="figure">
      <u:match match="'${bs}fig '" dump="true"/>
      <interleave>
        <u:match match="/a[0-9]/"/>
        <u:match match="/b[0-9]/"/>
      </interleave>
    </element>
  </define>
</grammar>)";

// Para refers to itself, so nested para elements reach the writer, each closed through matchref to
// the marker stored under matchid p. The repetition around an empty pattern can match without
// consuming anything. In this raw string the doubled backslashes reach the grammar reader as two
// characters.
const char* kWriter = R"(<grammar xmlns="http://relaxng.org/ns/structure/1.0" xmlns:usfm="urn:tarnel:usfm-grammar:1">
  <start><element name="usx"><zeroOrMore><ref name="Para"/></zeroOrMore></element></start>
  <define name="Para">
    <element name="para">
      <attribute name="style"><usfm:match before="'\\'" matchid="p" after="' '"/><text/></attribute>
      <zeroOrMore><choice>
        <text><usfm:text/></text>
        <ref name="Para"/>
        <interleave><optional><attribute name="x"><usfm:matchpair before="'|'" between="'='"/></attribute></optional>
          <zeroOrMore><empty/></zeroOrMore></interleave>
      </choice></zeroOrMore>
      <usfm:match before="'\\'" matchref="p" after="'*'"/>
    </element>
  </define>
</grammar>)";

}  // namespace

// Inputs up to 1 MB (deep nesting needs long inputs), with the USFM marker dictionary.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzdefaults::add(argc, argv, 1 << 20, fuzzdefaults::here(__FILE__) + "/usfm.dict");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnel::validating;
    static pugi::xml_document gdoc, wdoc;
    static CompiledGrammar g = [] {
        gdoc.load_string(kGrammar);
        wdoc.load_string(kWriter);
        return compilegrammar(gdoc, "Book");
    }();
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 2) {
        static const ValidatingGrammar usx;
        try {
            if ((data[0] & 1) == 0) {
                tarnel::USX doc = fromUsfm(text, usx, {.timeout = 0.2});
                std::string usfm = outUsfm(doc, usx, 0.2);
                // What the grammar read and wrote, it reads back as the same tree.
                tarnel::USX again;
                try {
                    again = fromUsfm(usfm, usx, {.timeout = 0.2});
                } catch (const NoParseError& e) {
                    std::fprintf(stderr, "written text not read back: %s\n%s\n", e.what(), usfm.c_str());
                    std::abort();
                }
                if (!tarnel::etCmp(doc.getroot(), again.getroot(), true)) {
                    std::fprintf(stderr, "read back as another tree:\n%s\n", usfm.c_str());
                    std::abort();
                }
            } else if (auto doc = tarnel::fromUsxText(text)) {
                outUsfm(*doc, usx, 0.2);
            }
        } catch (const NoParseError&) {
        } catch (const folvane::ValueError&) {  // a tree the grammar does not accept
        } catch (const folvane::TimeoutError&) {
        }
        return 0;
    }
    if ((data[0] & 1) == 0) {
        try {
            Value v = parseusfm(text, *g.root, 0.05);
            if (Element* e = v.element()) tarnel::writexml(e->asEt().root);
        } catch (const NoParseError&) {
        } catch (const folvane::TimeoutError&) {
        }
        return 0;
    }
    tarnel::Document d;
    try {
        d = tarnel::parsexmlstring(text);
    } catch (const folvane::Error&) {
        return 0;
    }
    try {
        usxtousfm(d.root, wdoc, {}, 0.05);
    } catch (const folvane::TimeoutError&) {
    }
    return 0;
}
