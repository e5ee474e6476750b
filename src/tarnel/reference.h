// Scripture references of the toolkit: a single reference point `Ref` (book, chapter,
// verse, subverse, word, character and a path of USFM markers), one marker step
// `_MarkerRef`, the range `RefRange` with its verse iterator, ordered lists `RefList`,
// reading and writing of their text form (GEN 1:1-5; 3:2,4; EXO 2), environments that
// localise book names, and the toolkit's own book tables.
//
// Equality of references is lenient: a field missing on either side matches anything,
// so GEN == GEN 3:16. `identical` compares every field exactly. Verse arithmetic
// (end of a chapter, next verse) uses the reference's versification, or the shared
// default one ("org.vrs") loaded on first need.
//
// Text offsets (`strend`, `start`) are byte offsets into UTF-8 text.
//
// The pieces live in headers of their own: refbooks.h (book tables), ref.h (`Ref`),
// refrange.h (`RefRange`), reflist.h (`RefList`) and refenvironment.h (environments).
#pragma once

#include "tarnel/refbooks.h"
#include "tarnel/ref.h"
#include "tarnel/refrange.h"
#include "tarnel/reflist.h"
#include "tarnel/refenvironment.h"
