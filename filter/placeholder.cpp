// removed once the filter object exists
