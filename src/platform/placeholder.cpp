// replaced by the platform sources
