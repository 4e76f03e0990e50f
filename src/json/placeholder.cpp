// replaced by the JSON module sources
