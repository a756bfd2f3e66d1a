// é is drawn, the noncharacter ﷐ never is.
