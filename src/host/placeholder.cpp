// replaced by the host sources
