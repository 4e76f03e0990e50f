// replaced by the logger sources
