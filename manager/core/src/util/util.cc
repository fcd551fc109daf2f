// Shared helpers of the core.
