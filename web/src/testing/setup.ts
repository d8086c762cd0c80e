import { configure } from '@testing-library/react';

// Role queries walk the whole rendered frame; on a loaded two-core machine the
// library's default one-second wait for them is not enough.
configure({ asyncUtilTimeout: 10000 });
