-- Reference schema of the tables billing-cron reads and writes.
--
-- billing-cron never creates or changes a schema: the back end that owns the
-- database does. This file states what the command expects, and is what the
-- tests, the demo and the benchmark load. The columns marked optional may be
-- absent (the command looks them up in the catalogue before it uses them), and
-- so may the table engagement_letter_billing_groups.

CREATE TYPE invoice_status AS ENUM ('draft', 'sent', 'paid', 'overdue');

CREATE TABLE jobs (
  id                     uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_id                 uuid NOT NULL,
  client_id              uuid,                        -- optional
  title                  text NOT NULL DEFAULT '',
  billing_type           text DEFAULT 'one-time',     -- optional; 'recurring' bills periodically
  recurring_amount_cents bigint,
  currency               text DEFAULT 'INR',
  billing_cycle          text,                        -- 'Monthly' (NULL too) or 'Quarterly'
  agreed_fee_cents       bigint,
  is_locked              boolean DEFAULT false,
  status                 text NOT NULL DEFAULT 'active',
  next_billing_on        date,
  billed_ytd_cents       bigint NOT NULL DEFAULT 0,
  budget_left_cents      bigint NOT NULL DEFAULT 0,
  created_at             timestamptz NOT NULL DEFAULT now(),
  updated_at             timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX jobs_org_id_idx ON jobs (org_id);
-- billing-cron looks jobs up by their id as text (id::text = $1); a plain
-- index on id cannot serve that comparison.
CREATE INDEX jobs_id_text_idx ON jobs ((id::text));
-- Which organisations have a recurring job due (a run of every organisation):
-- only the jobs due by today are read.
CREATE INDEX jobs_recurring_due_idx ON jobs (next_billing_on, org_id)
  WHERE billing_type = 'recurring';

-- Invoice numbers have one-second resolution, so drafts raised in the same
-- second share a number: invoice_no carries no unique constraint.
CREATE TABLE invoices (
  id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_id             uuid NOT NULL,
  client_id          uuid,
  job_id             uuid REFERENCES jobs (id) ON DELETE SET NULL,
  invoice_no         text NOT NULL,
  period             text,            -- 'YYYY-MM' for periodic invoices, the label for milestones
  amount_cents       bigint NOT NULL,
  currency           text NOT NULL DEFAULT 'INR',
  raised_on          date,
  due_on             date,
  status             invoice_status NOT NULL DEFAULT 'draft',
  billing_trigger    text,            -- optional
  send_to_email      text,            -- optional
  line_description   text,            -- optional
  created_by_user_id uuid,            -- optional
  updated_by_user_id uuid,            -- optional
  invoice_kind       text DEFAULT 'manual',  -- optional: 'manual', 'periodic' or 'milestone'
  created_at         timestamptz NOT NULL DEFAULT now(),
  updated_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX invoices_org_id_idx ON invoices (org_id);
CREATE INDEX invoices_job_id_idx ON invoices (job_id);
-- The job's invoices by job id as text, for the billed total and the duplicate checks.
CREATE INDEX invoices_org_id_job_id_text_idx ON invoices (org_id, (job_id::text));

-- Optional table: one-time billing groups of engagement letters. services_json
-- is an array of {service_key, service_title, currency, price_cents,
-- billing_unit, price_label}; milestones_json an array of {id, label, share,
-- due_date}, share being a whole percentage of the group's priced services.
CREATE TABLE engagement_letter_billing_groups (
  id                   uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_id               uuid NOT NULL,
  job_id               uuid REFERENCES jobs (id) ON DELETE CASCADE,
  engagement_letter_id uuid,
  name                 text,
  billing_mode         text DEFAULT 'one-time',  -- 'one-time' or 'recurring'
  services_json        jsonb,
  milestones_json      jsonb,
  created_at           timestamptz NOT NULL DEFAULT now(),
  updated_at           timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX engagement_letter_billing_groups_org_id_idx
  ON engagement_letter_billing_groups (org_id);
