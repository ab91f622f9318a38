import { mountPage } from "../shared/mountPage";
import { OnboardingPage } from "./OnboardingPage";

mountPage(OnboardingPage);
