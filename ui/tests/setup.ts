import { configure } from "@testing-library/react";

// React's act() checks this flag before it runs updates synchronously in tests.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A loaded machine (CI on two cores) can take more than a second to draw a dialog.
configure({ asyncUtilTimeout: 4000 });
