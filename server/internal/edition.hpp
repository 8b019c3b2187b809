#pragma once
// The server is built in two editions from the same sources. The reduced edition (SERVER_REDUCED=1)
// leaves out collection (scraper, workers), the tweet store and reply records with their routes, style
// extraction and the log mirror, and speaks the older reply prompt and Gemini request form. Only the
// few translation units that differ are compiled once per edition; they test this flag.

#ifndef SERVER_REDUCED
#define SERVER_REDUCED 0
#endif
