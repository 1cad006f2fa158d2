"""Stand-in for the IndexTTS2 package: the same entry point
(`indextts.infer_v2.IndexTTS2`), English speech from espeak-ng."""
